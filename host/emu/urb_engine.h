// The usbfs URB engine of a process on the emulated bus, in the preload:
// it answers the URB ioctls of the emulated device nodes (submit, reap,
// discard) in the process itself, against the boards' shared state, as the
// kernel would, and tells poll and epoll when a node is ready (a URB has
// completed and waits to be reaped, or the device is gone).  A thread of
// its own plays the hardware: it completes the URBs of boards in real time
// when their time comes.  Everything else about the nodes (enumeration,
// claims, alternate settings) stays umockdev's.
#ifndef INCLUDED_QUARN_EMU_URB_ENGINE_H
#define INCLUDED_QUARN_EMU_URB_ENGINE_H

namespace quarn_test {

// After `path` was opened as `fd`: takes it on when it is an emulated
// board's device node.
void engine_opened(int fd, const char* path);
// Before `fd` is closed: its URBs go, as the kernel frees a file's.
void engine_closing(int fd);
// Whether any device node is open in the engine (the interposers' fast
// path when none is).
bool engine_active();

// The URB ioctls of an open node: true when it answered (*result, and
// errno when it failed); false for every other request or descriptor.
bool engine_ioctl(int fd, unsigned long request, void* arg, int* result);
// Claims that umockdev's handler granted or took back (an interface that
// another file holds is busy for this one's transfers).
void engine_claimed(int fd, bool claimed);

// For poll and epoll: the descriptor that stands for node `fd` (readable
// while a URB of it waits to be reaped, or the device is gone), or -1 when
// `fd` is not an emulated node; and whether the device is gone.
int engine_ready_fd(int fd);
// Before a wait on node `fd`: brings its board up to now, so that its
// readiness is the hardware's of this moment.
void engine_refresh(int fd);
bool engine_gone(int fd);

// The CPU seconds the emulated hardware has spent in this process: its
// clock thread's, and the program's threads' in URB calls (counted when
// QUARN_EMU_CPU_REPORT is set); false when the clock has not run.
bool engine_hardware_cpu(double* seconds);

}  // namespace quarn_test

namespace quarn_test {
struct shared_board;
}

// For the test's side (usb_emu), found with dlsym: the board of segment
// `board_path`, which it has mapped at `mapped`, brought up to date as the
// process streaming on it sees it, and told that its script changed.
extern "C" void quarn_emu_bring_up_to_date(const char* board_path,
                                           quarn_test::shared_board* mapped);
extern "C" void quarn_emu_board_changed(const char* board_path, quarn_test::shared_board* mapped);
// For tests (usb_emu's hold_clock): the clock thread stops while `held`.
extern "C" void quarn_emu_hold_clock(int held);

#endif
