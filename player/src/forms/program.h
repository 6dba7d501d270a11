// Kestrel as a program: its start (one instance per user; a later start
// brings the running one forward and ends) and its end on request.
#pragma once

// Runs the program to its end; its exit status.
int KestrelMain(int argc, char** argv);
