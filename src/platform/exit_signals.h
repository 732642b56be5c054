#pragma once
// halvenor ended by a signal (Ctrl-C, SIGTERM, SIGHUP) first ends every child it started and
// every descendant of theirs, then ends as the signal would have ended it.
namespace halvenor::platform {

// Installs the handlers; call once, early in main.
void end_children_on_exit_signals();

// Called on every other way out: while an exit signal is being handled, this waits for it to end
// the process, so that halvenor never ends before its children, nor with another status.
void yield_to_exit_signal();

}  // namespace halvenor::platform
