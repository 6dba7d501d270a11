// The player's text table: every text it shows, looked up by its fixed
// identifier at the moment of use, so that a language build replaces the
// table (resources/PlayerResources.txt) and nothing else.
#pragma once

#include <QString>

// The text of an identifier; empty for an identifier the table lacks.
QString LoadStr(int id);
// The text read as a number (layout values of the table); 0 when it is not one.
int LoadInt(int id);
