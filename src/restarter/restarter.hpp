// lumivista-restarter.exe: restarts a program from outside it. Started
// detached by the program that asks for its own restart, with an argument
// vector and no shell:
//   lumivista-restarter.exe <pid> <executable> <printer image> <pause ms>
// Under the program's start lock (platform/program_lock), so helpers of
// several taps restart it once: unless the program that asked has been
// restarted since (another copy holds its lock), it ends the printer
// service that runs, by the holder of its lock, asking first and killing it
// after a while, ends the process <pid> while it still holds the program's
// lock (looked at again right before the kill), waits the pause and starts
// <executable> again without arguments, unless a copy holds the program's
// lock by then: two display programs must never run. The display program
// is not started while the launcher's pause marker is beside it.
#pragma once

#include <span>
#include <string>

namespace lumivista::restarter {

// Exit codes: 0 done (or nothing left to do), 1 the program's lock path
// cannot serve, so it was not started, 2 a bad command line.
int restarter_main(std::span<const std::string> args);

}  // namespace lumivista::restarter
