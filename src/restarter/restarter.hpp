// lumivista-restarter.exe: restarts a program from outside it. Started
// detached by the program that asks for its own restart, with an argument
// vector and no shell:
//   lumivista-restarter.exe <pid> <executable> <printer image> <pause ms>
// It asks this user's printer service to end by image name and waits for it
// (killing it after a while), ends the process <pid>
// (only while it still runs <executable>'s image), waits the pause and starts
// <executable> again without arguments, unless a process of its image name
// is already running by then: two display programs must never run.
#pragma once

#include <span>
#include <string>

namespace lumivista::restarter {

// Exit codes: 0 done (or nothing left to do), 2 a bad command line.
int restarter_main(std::span<const std::string> args);

}  // namespace lumivista::restarter
