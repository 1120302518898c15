// hesk/config/ThreadSafety.h: Clang's thread-safety attributes, empty for
// other compilers.
//
// They tell the analysis (-Wthread-safety) which mutex guards which data,
// which functions expect a mutex held or not held, and the order in which
// mutexes are taken (Platform/Internal/LockOrder.h of the sources has the whole
// table). The analysis does not know recursive mutexes: a function that may
// be entered with its lock already held, as a broadcaster's queries are, is
// left unannotated rather than marked as excluding it.
#pragma once

#if defined(__clang__)
#define HESK_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define HESK_THREAD_ATTRIBUTE(x)
#endif

#define HESK_CAPABILITY(x) HESK_THREAD_ATTRIBUTE(capability(x))
#define HESK_SCOPED_CAPABILITY HESK_THREAD_ATTRIBUTE(scoped_lockable)
#define HESK_GUARDED_BY(x) HESK_THREAD_ATTRIBUTE(guarded_by(x))
#define HESK_PT_GUARDED_BY(x) HESK_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define HESK_ACQUIRED_AFTER(...) HESK_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define HESK_ACQUIRED_BEFORE(...) HESK_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define HESK_REQUIRES(...) HESK_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define HESK_EXCLUDES(...) HESK_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define HESK_ACQUIRE(...) HESK_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define HESK_RELEASE(...) HESK_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define HESK_TRY_ACQUIRE(...) HESK_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define HESK_RETURN_CAPABILITY(x) HESK_THREAD_ATTRIBUTE(lock_returned(x))
#define HESK_NO_THREAD_SAFETY_ANALYSIS HESK_THREAD_ATTRIBUTE(no_thread_safety_analysis)
