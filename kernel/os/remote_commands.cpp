// Remote commands: work that threads outside Lisp (the launcher's window
// thread, an embedding host) hand to the Lisp thread through the in-process
// export remote_command. Nothing listens for commands on a socket, FIFO or
// named object; a command's bytes are data for Lisp's handler and never
// choose what the kernel runs.
//
// Invariants:
// - The queue is first-in first-out across every producer; its head, tail
//   and counters change under one lock, and every read of the head (also
//   check_pending_remote_command's hint) is made under it.
// - A node holds exactly its payload: a string with its NUL, or count words.
// - Until Lisp asks for its first command, commands queue without waking
//   the Lisp thread; from then on each new command wakes it, after the lock
//   is released.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "global_table.h"
#include "kernel/alloc/vectors.h"
#include "kernel/startup/host_entries.h"
#include "lisp_object.h"
#include "type_table.h"

extern __thread uint64_t lisp_thread_block_slot __attribute__((tls_model("initial-exec")));

extern "C" {
extern int64_t mp_logging;
void mp_log_event(int64_t code, uint64_t argument);
// Raises a pseudo-signal on the Lisp thread (the signal layer's).
void gotsig(int signal, int code, void* context) __attribute__((weak));
uint64_t cmd_added = 0, cmd_read = 0;
int do_remote_command_interrupt = 0;
}

using namespace lisp;

namespace {

constexpr int kMaxWords = 20;
constexpr uint8_t kStringCommandType = 0x7d;
constexpr uint8_t kWordCommandType = 0xf0;

struct remote_command_node {
  remote_command_node* next;
  int32_t count;  // 0: a string; 1..20 words
  union {
    char text[1];
    uint64_t words[1];
  };
};

std::mutex remote_command_lock;
remote_command_node* main_cmd_list = nullptr;
remote_command_node* main_cmd_listend = nullptr;

void log_event(int64_t code, uint64_t argument) {
  if (mp_logging) mp_log_event(code, argument);
}

remote_command_node* make_node(int count, const void* data) {
  size_t payload = count == 0 ? strlen(static_cast<const char*>(data)) + 1 : size_t(count) * 8;
  auto* n = static_cast<remote_command_node*>(malloc(offsetof(remote_command_node, words) + payload));
  if (n == nullptr) return nullptr;
  n->next = nullptr;
  n->count = count;
  if (count == 0) {
    std::memcpy(n->text, data, payload);
    log_event(26, 0);
  } else if (count == 1) {
    n->words[0] = reinterpret_cast<uint64_t>(data);
    log_event(27, n->words[0]);
  } else {
    std::memcpy(n->words, data, payload);
    log_event(28, n->words[0]);
  }
  return n;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int remote_command(int count, void* data) {
  if (count < 0 || count > kMaxWords || (count != 1 && data == nullptr)) return 0;
  remote_command_node* n = make_node(count, data);
  if (n == nullptr) return 0;
  bool wake;
  {
    std::lock_guard<std::mutex> hold(remote_command_lock);
    if (main_cmd_listend) main_cmd_listend->next = n;
    else main_cmd_list = n;
    main_cmd_listend = n;
    cmd_added += 1;
    wake = do_remote_command_interrupt != 0;
  }
  if (wake) wake_lisp_thread();
  return 1;
}

// May allocate. The oldest command as a Lisp object, or nil.
extern "C" lisp_obj sy_get_next_remote_command(void) {
  lisp_obj nil = nilval;
  remote_command_node* n;
  {
    std::lock_guard<std::mutex> hold(remote_command_lock);
    do_remote_command_interrupt = 1;
    log_event(29, 0);
    n = main_cmd_list;
    if (n != nullptr) {
      main_cmd_list = n->next;
      if (main_cmd_list == nullptr) main_cmd_listend = nullptr;
    }
  }
  if (n == nullptr) {
    remote_command_queue_empty();
    return nil;
  }
  log_event(30, 0);
  uint64_t length = n->count == 0 ? strlen(n->text) : uint64_t(n->count);
  uint8_t type = n->count == 0 ? kStringCommandType : kWordCommandType;
  lisp_obj v = gs_make_svector(lisp_thread_block_slot, make_fixnum(int64_t(length)), make_fixnum(type), nil);
  if (otherp(v) && header_type(object_words(v)[0]) == type)
    std::memcpy(reinterpret_cast<char*>(v + LONG_VECTOR_DATA_DISPLACEMENT), n->count == 0 ? n->text : reinterpret_cast<char*>(n->words),
                n->count == 0 ? length : length * 8);
  free(n);
  {
    std::lock_guard<std::mutex> hold(remote_command_lock);
    cmd_read += 1;
  }
  return v;
}

extern "C" int check_pending_remote_command(void) {
  bool pending;
  {
    std::lock_guard<std::mutex> hold(remote_command_lock);
    pending = main_cmd_list != nullptr;
  }
  if (!pending) return 0;
  if (gotsig) gotsig(-2, 0, nullptr);
  return 1;
}
