#pragma once
// halvenor ended by a signal (Ctrl-C, SIGTERM, SIGHUP) first ends every child it started and
// every descendant of theirs, then ends as the signal would have ended it.
namespace halvenor::platform {

// Call once, early in main. The handlers are installed before the first child starts (until
// then an exit signal's default action is all there is to do).
void end_children_on_exit_signals();

// Called before every child is started; the first call installs the handlers if main asked.
void watch_exit_signals_before_a_child();

// Called on every other way out: while an exit signal is being handled, this waits for it to end
// the process, so that halvenor never ends before its children, nor with another status.
void yield_to_exit_signal();

}  // namespace halvenor::platform
