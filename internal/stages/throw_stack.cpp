#include "internal/stages/throw_stack.hpp"

#include <dlfcn.h>

#include <boost/stacktrace/safe_dump_to.hpp>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

namespace stages {

namespace {

constexpr std::size_t kMaxFrames = 64;
// Enough to survive a few throws made and caught while the failure unwinds.
constexpr unsigned kRecords = 8;

struct ThrowRecord {
  const void* object;
  std::size_t size;
  // One more slot for the end marker the dump writes.
  void* frames[kMaxFrames + 1];
};

// Plain zero-initialised data: no constructor runs on thread start.
thread_local ThrowRecord records[kRecords];
thread_local unsigned next_record;

// The thrown object an exception_ptr holds. libstdc++ keeps exactly that
// pointer as the exception_ptr's only member.
const void* ObjectOf(const std::exception_ptr& e) {
#if defined(__GLIBCXX__)
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* object;
  std::memcpy(static_cast<void*>(&object), static_cast<const void*>(&e), sizeof object);
  return object;
#else
  return nullptr;
#endif
}

}  // namespace

namespace detail {

// Called from the throw hook; must not throw or allocate.
__attribute__((noinline)) void RecordThrow(const void* object) {
  ThrowRecord& record = records[next_record++ % kRecords];
  record.object = object;
  // Skip this function and the hook: the first frame kept is the thrower.
  record.size = boost::stacktrace::safe_dump_to(2, record.frames, sizeof record.frames);
}

}  // namespace detail

std::vector<void*> ThrowStackOf(const std::exception_ptr& e) {
  const void* object = ObjectOf(e);
  if (object == nullptr) return {};
  // Newest first: an address reused by a later exception means the earlier
  // one is gone.
  for (unsigned i = 1; i <= kRecords; ++i) {
    const ThrowRecord& record = records[(next_record - i) % kRecords];
    if (record.object != object) continue;
    std::vector<void*> frames(record.frames, record.frames + record.size);
    while (!frames.empty() && frames.back() == nullptr) frames.pop_back();
    return frames;
  }
  return {};
}

__attribute__((noinline)) std::vector<void*> CurrentStack() {
  void* frames[kMaxFrames + 1];
  std::size_t n = boost::stacktrace::safe_dump_to(1, frames, sizeof frames);
  while (n > 0 && frames[n - 1] == nullptr) --n;
  return std::vector<void*>(frames, frames + n);
}

}  // namespace stages

// The throw hook. The executable's definition comes before the C++ runtime's
// in symbol lookup, so every throw - in this program or in any library it
// loads - arrives here first; the next definition (the runtime's, or a
// sanitizer's hook in front of it) then does the throwing.
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type,
                                         void (*destroy)(void*)) {
  using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));
  static const ThrowFn kNext = reinterpret_cast<ThrowFn>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (kNext == nullptr) std::abort();
  stages::detail::RecordThrow(object);
  kNext(object, type, destroy);
  __builtin_unreachable();
}
