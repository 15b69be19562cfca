// The end of a program, wherever it comes from (main's return, a quit, an
// exit action, a request to end, a lost display): what it wrote is flushed
// and the process ends with its code at once.
//
// Threads of the program may still run then (the web administration, a
// device registration, the kiosk's loaders, waits for children), and an
// ordinary exit would run the static destructors under them: a thread still
// reading a settings file through a record destroyed meanwhile crashes the
// end. So no destructor and no atexit handler runs; the system closes the
// files and lets the locks go. Work that must be finished (a picture being
// sent, a restart already answered) is finished before this is called.
#pragma once

namespace lumivista {

[[noreturn]] void end_program(int code) noexcept;

}  // namespace lumivista
