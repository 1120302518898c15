// hesk/config/ThreadSanitizer.h: whether this is a ThreadSanitizer build.
//
//   HESK_THREAD_SANITIZER   defined (as 1) when compiled with
//                           -fsanitize=thread, by g++ or by clang; the
//                           sanitizer's annotation interface is then included.
//
// hesk's own locks are built on atomics and a futex, which the sanitizer does
// not recognise as locks: they announce themselves through that interface so
// that it checks what they protect and the order in which they are taken.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define HESK_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HESK_THREAD_SANITIZER 1
#endif
#endif

#ifdef HESK_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif
