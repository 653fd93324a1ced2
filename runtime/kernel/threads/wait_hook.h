#pragma once
// Called by the runtime's own waits for the game's other threads or a clock (a static
// initialiser, a pthread_once routine, a thread's host id, save files still open, an event
// queue's small timers) each time they are about to sleep, so that tests can see that a waiter sleeps until it is woken instead of looking again
// and again.

void note_wait_sleep();
// Tests: the hook (null: none).
void set_wait_sleep_hook_for_test(void (*hook)());
