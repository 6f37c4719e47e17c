// Client-library threads, and the library's own release thread.
//
// The GlusterFS client library completes asynchronous reads and writes on a
// few threads of its own. The completion holds the request, and through it
// the file, the root and so the whole tree, while it answers the caller; a
// host that drops its own references meanwhile leaves the last ones to that
// thread. Dropping them there would run glfs_close (a file's destructor),
// glfs_fini (the GlusterFS node's destructor) and dlclose (unloading the
// client library under its own frame) on a client-library thread, and park
// or crash it. So a completion marks its frame (completion_scope) and hands
// every reference it holds to one thread of this library's own
// (release_later), which lets go of them there.
//
// Threads: completion_scope and on_completion_thread touch only the calling
// thread's marker. The release thread is started by the first hand-off and
// serves the whole process; its queue has one mutex, never held while a
// reference is dropped. It drops in rounds: after a round it collects for
// a few milliseconds without being woken, so a reference may outlive its
// hand-off by that long (wait_released does not wait for the nap). At
// process exit (atexit, registered when it starts) it is stopped after it
// has released what it was given, waiting at most exit_limit; whatever is
// handed over after that is kept, never dropped.
//
// fork(): the child has no release thread, whatever the parent had. The
// queue is made consistent around the fork (pthread_atfork: the forking
// thread holds its mutex across it), and in the child the state starts
// afresh: what the parent had queued is kept, never dropped (it belongs to
// the parent's trees, whose client-library threads the child does not
// have), and the child's first hand-off starts a release thread of its own.
// Trees, files and results built before the fork must not be used in the
// child; everything built there after it may.
#ifndef MOXFS_CORE_RELEASE_THREAD_H
#define MOXFS_CORE_RELEASE_THREAD_H

#include <sys/types.h>

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstddef>

namespace moxfs {
namespace moxfs_core {

// Marks the calling thread as running a client-library completion for the
// scope's lifetime; scopes nest.
class completion_scope {
 public:
  completion_scope();
  ~completion_scope();
  completion_scope(const completion_scope&) = delete;
  completion_scope& operator=(const completion_scope&) = delete;
};

// True while the calling thread is inside a completion_scope: a waited call
// made now would wait for a completion only this thread could deliver.
bool on_completion_thread();

// Marks the calling thread as running a host's completion callback for the
// scope's lifetime; scopes nest. Every place that runs a host's callback
// makes one: the completion holds its request until the callback returns,
// so a thread that never returns from it (exit() called there) keeps that
// many requests for ever.
class callback_scope {
 public:
  callback_scope();
  ~callback_scope();
  callback_scope(const callback_scope&) = delete;
  callback_scope& operator=(const callback_scope&) = delete;
};

// How many host callbacks the calling thread is inside now (0 outside any):
// the requests only this thread's return can let go of. Calling thread only.
unsigned callbacks_running_here();

// References a completion hands over at once. Slots left empty cost nothing.
struct release_batch {
  static constexpr std::size_t slots = 6;
  boost::shared_ptr<void> refs[slots];
};

// Moves the batch's references to the release thread, which drops them in
// slot order. Never drops one on the calling thread. Safe from any thread.
void release_later(release_batch& batch);

// Waits until every reference handed over so far has been dropped, at most
// `limit`; true when done. Answers true at once on the release thread itself.
bool wait_released(std::chrono::milliseconds limit);

// For tests: `hook` is called on the completing thread at the end of every
// client-library completion, after the caller was answered and before the
// completion lets go of what it holds, so that a test can drop the host's
// references exactly then. Null (the default) calls nothing.
void set_completion_end_hook(void (*hook)());
void run_completion_end_hook();

// Kernel thread id of the release thread; 0 before the first hand-off.
pid_t release_thread_id();

// How long process exit waits for the release thread (a volume instance
// takes about ten seconds to finalise).
constexpr std::chrono::seconds exit_limit(60);

}  // namespace moxfs_core
}  // namespace moxfs

#endif
