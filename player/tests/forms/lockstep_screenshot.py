#!/usr/bin/env python3
"""Lock-step play of 16 windows as a user sees it, on an X server of 1280 x 1024.

Run on that display by lockstep_screenshot.sh: starts Kestrel with 16 channels
on a day whose recordings (tools/make_grey_day.sh) all begin at 11:00:00 and
fill frame n with grey 36 + n mod 175; ticks every channel at the hour grid's
corner, clicks 11:00 in the hour grid and 11:00:06 in the minute grid,
plays, and reads each window's time from the grey at its centre in
screenshots taken whenever a picture changes, over 10 s of play; then Stop,
Play again, and the same once more; then a click on another second of the
minute grid while playing, and the same again.

What it asserts of each play, and why it cannot pass by accident:
- every sample reads all 16 windows (a level of the ramp, not black, not a
  window missing): the samples are of the recordings' pictures;
- in every sample the 16 times lie within 1.3 s of each other: within one
  step of a second a window that its machine starves may still stand at the
  step's start while the others reach its end, and a window may pass the
  common second by the 200 ms between its looks at its time and a frame;
  windows 2 s or more apart, as when each stepped to its own next second,
  fail at once;
- in at least two samples all 16 lie in the same whole second: a step moves
  every window from just past second s to just past s + 1, so outside the
  moments when the windows cross a second one at a time they are in one
  second; windows that stay a second apart (half of them one step ahead)
  never are. How many samples fall while windows cross depends on the
  machine's load (on a loaded one the crossing is spread over up to the
  1.3 s above, and half the samples may fall in it), so no share of them is
  asked for;
- every window's time moves forward (never back by more than a frame), by at
  least 8 s, and the samples are taken while it moves: frozen or black
  pictures cannot pass.
The times read are the recordings' running times (frame / 25 from the file's
start, shown as seconds after 11:00:00). The player places a picture in the
day a little later: a file shorter than its record (59.1 s of pictures here
in a record of 60 s) is centred in it, so the common seconds at which the
windows wait fall about 0.44 s into a running second. The recordings are
alike, so that shift is the same for every window: the spread between
windows is the same either way, and windows that move together cross the
boundary of a running second together as they cross a common second.
A reading is the frame of a level, which repeats every 175 frames (7 s): it
is taken as the candidate nearest the window's previous reading, within
what the wall clock allows since (a window plays no faster than real time;
a late window may be moved on to the others' next second), starting from the
clicked time (each play's first pictures must lie within a second of it);
so windows 7 s apart do not read as one.
"""
import math
import subprocess
import sys
import time

kestrel, out = sys.argv[1], sys.argv[2]
W, H = 1280, 1024
FIRST, COUNT, RATE = 36, 175, 25
PERIOD = COUNT / RATE

# Where the window lays things out at 1280 x 1024.
PLAY_AREA = (11, 19, 987, 836)          # x, y, width, height of the play area
CORNER = (30, 961)                      # the hour grid's corner: every channel ticked
CHANNEL1_TICK = (24, 975, 13, 12)      # channel 1's tick box
HOUR_11 = (510, 982)                    # channel 1's row, hour 11's left edge: 11:00:00
MINUTE_GRID_BAR = (33, 922)             # minute 00 in the minute grid
MINUTE_ROW, MINUTE_00 = 922, 22       # the minute grid's row, minute 00's left edge


def minute_click(x):
    """The second of minute 00 that the minute grid's pixel x sets (20 pixels
    a minute)."""
    return (x - MINUTE_00) * 3


PLAY_BUTTON, STOP_BUTTON = (1087, 309), (1186, 309)


def log(*args):
    print(*args, flush=True)


def shot():
    return subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"],
                          capture_output=True, check=True).stdout


def pixel(data, x, y):
    i = 3 * (y * W + x)
    return tuple(data[i:i + 3])


def region(data, x, y, w, h):
    return b"".join(data[3 * ((y + r) * W + x):3 * ((y + r) * W + x + w)] for r in range(h))


def click(at):
    subprocess.run(["xdotool", "mousemove", str(at[0]), str(at[1]), "click", "1"], check=True)


def until(what, test, bound=60.0):
    """Screenshots until `test` holds for one; fails after `bound` seconds."""
    start = time.monotonic()
    while time.monotonic() - start < bound:
        data = shot()
        if test(data):
            return data
        time.sleep(0.02)
    sys.exit(f"{what}: not seen within {bound:.0f} s")


# The grey the display shows of coded level g: the decoder fills video-range
# luma that the window turns into RGB twice expanded (as the play window tests
# measure), 1.164 (1.16 (g - 16) - 16).
def shown(g):
    return min(255.0, max(0.0, 1.164 * (1.16 * (g - 16) - 16)))


LEVELS = [(shown(FIRST + n), n) for n in range(COUNT)]
SPREAD = 1.3  # s: one step of a second, a look (200 ms) and a frame past it
CENTRES = [(int(PLAY_AREA[0] + (c + 0.5) * PLAY_AREA[2] / 4), int(PLAY_AREA[1] + (r + 0.5) * PLAY_AREA[3] / 4))
           for r in range(4) for c in range(4)]


def frames(data):
    """Each window's frame of the ramp (0..COUNT-1), None where no ramp level shows."""
    result = []
    for x, y in CENTRES:
        r, g, b = pixel(data, x, y)
        if not (r == g == b):
            result.append(None)
            continue
        d, n = min((abs(level - r), n) for level, n in LEVELS)
        result.append(n if d <= 2.0 else None)
    return result


def unwrap(n, previous, elapsed):
    """The time (s) of ramp frame n nearest `previous`, not before it by more
    than a frame nor after it by more than the wall clock allows (a window
    plays no faster than real time) plus the 2 s of a late window's seek to
    the others' next second."""
    base = n / RATE
    k = round((previous - base) / PERIOD)
    best = min((base + (k + j) * PERIOD for j in (-1, 0, 1)), key=lambda t: abs(t - previous))
    if best < previous - 0.08 or best > previous + elapsed + 2.5:
        return None
    return best


def play_and_sample(name, reference, before=None):
    """Reads the 16 windows over 10 s of play from `reference`; returns the
    last times and the wall clock then. `before`, those of a play still
    running when this one was asked for, whose pictures must be gone."""
    failures = []
    asked = time.monotonic()

    def near(n):  # the candidate within half a ramp of where the play starts
        return n / RATE + round((reference - n / RATE) / PERIOD) * PERIOD

    def goes_on(i, n):  # a picture the play before may show by now
        if before is None:
            return False
        old, elapsed = before[0][i], time.monotonic() - before[1]
        return any(old - 0.1 <= near(n) + k * PERIOD <= old + elapsed + 0.5 for k in (-2, -1, 0, 1, 2))

    # The first pictures: every window showing a ramp level within a second
    # of the play's time, none that the play before could show.
    data = until(f"{name}: sixteen pictures at {reference:.2f} s",
                 lambda d: all(f is not None and abs(near(f) - reference) <= 1.0 and not goes_on(i, f)
                               for i, f in enumerate(frames(d))))
    now = time.monotonic()
    times = [near(n) for n in frames(data)]
    start = list(times)
    samples = [list(times)]
    walls = [now]
    last_seen, last_time = frames(data), now
    wall = time.monotonic()
    while min(times) < min(start) + 10.0:
        if time.monotonic() - wall > 120:
            failures.append("the windows did not play 10 s within 120 s")
            break
        data = shot()
        seen = frames(data)
        if seen == last_seen:
            continue  # wait for a picture to change
        now = time.monotonic()
        if any(n is None for n in seen):
            failures.append(f"sample {len(samples)}: windows {[i for i, n in enumerate(seen) if n is None]} show no picture of their recording")
            break
        new = [unwrap(n, t, now - last_time) for n, t in zip(seen, times)]
        if any(t is None for t in new):
            bad = [i for i, t in enumerate(new) if t is None]
            failures.append(f"sample {len(samples)}: windows {bad} went back or jumped: frames {[seen[i] for i in bad]} after {[round(times[i], 2) for i in bad]} s")
            break
        times, last_seen, last_time = new, seen, now
        samples.append(list(times))
        walls.append(now)

    together = 0
    for k, s in enumerate(samples):
        seconds = {int(t + 1e-6) for t in s}
        if len(seconds) == 1:
            together += 1
        if max(s) - min(s) >= SPREAD:
            failures.append(f"sample {k}: windows {max(s) - min(s):.2f} s apart: " + " ".join(f"{t:.2f}" for t in s))
    moved = [t - s0 for t, s0 in zip(times, start)]
    log(f"{name}: first pictures {walls[0] - asked:.2f} s after the click; {len(samples)} samples from {min(start):.2f} to {max(times):.2f} s after 11:00:00; "
        f"all 16 in one whole second in {together}; largest spread {max(max(s) - min(s) for s in samples):.2f} s")
    if together < 2:
        failures.append(f"only {together} of {len(samples)} samples have all 16 windows in one whole second")
    if min(moved) < 8.0:
        failures.append(f"windows moved only {min(moved):.2f} s")
    with open(f"{out}/{name}.samples", "w") as f:
        f.write("# wall clock (s), then the 16 windows' times (s after 11:00:00)\n")
        for w, s in zip(walls, samples):
            f.write(f"{w - walls[0]:.3f}  " + " ".join(f"{t:.2f}" for t in s) + "\n")
    if failures:
        subprocess.run(["import", "-window", "root", f"{out}/{name}-failed.png"])
        for line in failures[:10]:
            log(f"{name}: {line}")
        sys.exit(1)
    return times, last_time


player = subprocess.Popen([kestrel, "16"], stdout=open(f"{out}/kestrel.log", "w"), stderr=subprocess.STDOUT)
try:
    # The day listed: channel 1's recording drawn in its row at hour 11.
    until("channel 1's recording in the hour grid", lambda d: pixel(d, *HOUR_11) == (22, 86, 158))
    before = region(shot(), *CHANNEL1_TICK)
    click(CORNER)
    until("channel 1 ticked", lambda d: region(d, *CHANNEL1_TICK) != before, 20)
    click(HOUR_11)
    until("hour 11's minutes", lambda d: pixel(d, *MINUTE_GRID_BAR) == (22, 86, 158), 20)
    # Minute 00, 2 pixels in: 11:00:06. The minute click sets the play time
    # alone; the play shows it.
    click((MINUTE_00 + 2, MINUTE_ROW))
    click(PLAY_BUTTON)
    last, _ = play_and_sample("play", minute_click(MINUTE_00 + 2))
    click(STOP_BUTTON)
    until("stopped: every window black", lambda d: all(pixel(d, x, y) == (0, 0, 0) for x, y in CENTRES), 30)
    click(PLAY_BUTTON)
    # Play goes on from the play time, which followed the windows.
    before = play_and_sample("play-again", sum(last) / 16)
    # A click on the bars while playing moves the play, to a second of
    # minute 00 at least 3 s away whose place in the ramp lies 1.2 s behind
    # the play's: the pictures of the play going on reach that place only
    # after most of a turn of the ramp (about 5 s), and until then none of
    # them reads as the new time. Those that could are not taken.
    playing = sum(before[0]) / 16
    x = min((x for x in range(MINUTE_00 + 1, MINUTE_00 + 17) if abs(minute_click(x) - playing) >= 3),
            key=lambda x: abs(math.remainder(minute_click(x) - (playing - 1.2), PERIOD)))
    click((x, MINUTE_ROW))
    play_and_sample("moved", minute_click(x), before)
finally:
    player.terminate()
    player.wait()
log("lock-step: the 16 windows showed one second")
