// Per-thread message queues: posting, sending across threads, peeking,
// getting, dispatching, quitting.
//
// Invariants:
// - A queue is an object of the wait mechanism; all of its fields are under
//   its object lock, and every change that can end a wait is followed by
//   satisfy_waiters. Only the owner thread waits on its queue and takes
//   messages from it.
// - `changed` holds the kinds of input that arrived since the owner last
//   looked (GetMessageA / PeekMessageA clear it); waits without
//   MWMO_INPUTAVAILABLE end only for those.
// - A sent message is owned by its sender, which waits until the message's
//   reply event is set: by the owner after running the window procedure, or
//   by the owner thread's end (result 0). Nothing touches the message after
//   setting that event. While waiting, the sender serves messages sent to it.
// - Once the owner has ended the queue is dead: posts and sends fail.
#include <time.h>

#include <list>

#include "platform/node_pool.h"
#include "platform/objects.h"
#include "platform/thread_record.h"
#include "platform/win32_messages.h"
#include "platform/window_internals.h"

namespace platform {

struct SentMessage {
  HWND hwnd;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
  LRESULT result = 0;
  Object* reply = nullptr;
};

struct MessageQueue : Object {
  MessageQueue() : Object(Kind::Queue) {}
  // Node lists from the shared pool: posting never touches the C heap.
  std::list<MSG, PoolAllocator<MSG, &shared_nodes>> posted;
  std::list<SentMessage*, PoolAllocator<SentMessage*, &shared_nodes>> sent;
  bool quit = false;
  int quit_code = 0;
  DWORD changed = 0;
  bool dead = false;
};

// Window registry (windows.cpp): the procedure of a window owned by the
// calling thread, and the owner (referenced) of any window.
bool window_procedure_here(HWND window, WNDPROC* procedure);
ThreadRecord* window_owner(HWND window);

namespace {

constexpr DWORD kPostedKinds = QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;

DWORD present_kinds(const MessageQueue* q) {
  return (!q->posted.empty() || q->quit) ? kPostedKinds : 0;
}

bool input_ready(const MessageQueue* q, DWORD mask, DWORD flags) {
  DWORD kinds = (flags & MWMO_INPUTAVAILABLE) != 0 ? present_kinds(q) : q->changed;
  return (kinds & mask) != 0;
}

DWORD tick_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<DWORD>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

bool post_to(MessageQueue* q, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  Lock lock(q->lock);
  if (q->dead) return false;
  q->posted.push_back(MSG{hwnd, message, wparam, lparam, tick_ms(), POINT{0, 0}});
  q->changed |= kPostedKinds;
  satisfy_waiters(q);
  return true;
}

bool matches(const MSG& m, HWND hwnd, UINT lo, UINT hi) {
  if (hwnd == reinterpret_cast<HWND>(LONG_PTR{-1})) {
    if (m.hwnd != nullptr) return false;
  } else if (hwnd != nullptr && m.hwnd != hwnd) {
    return false;
  }
  return (lo == 0 && hi == 0) || (m.message >= lo && m.message <= hi);
}

// Looks at the queue (clearing `changed`); takes the first message that
// passes the filters, or the quit request once no posted message is left.
bool take(MessageQueue* q, MSG* out, HWND hwnd, UINT lo, UINT hi, bool remove) {
  Lock lock(q->lock);
  q->changed = 0;
  for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
    if (!matches(*it, hwnd, lo, hi)) continue;
    *out = *it;
    if (remove) {
      q->posted.erase(it);
      key_state_note(*out);
    }
    return true;
  }
  if (q->quit && q->posted.empty() && ((lo == 0 && hi == 0) || (WM_QUIT >= lo && WM_QUIT <= hi))) {
    *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q->quit_code), 0, tick_ms(), POINT{0, 0}};
    if (remove) q->quit = false;
    return true;
  }
  return false;
}

}  // namespace

// A timer's WM_TIMER, unless one for the same window and id still waits.
bool post_timer_message(ThreadRecord* t, HWND hwnd, UINT_PTR id, TIMERPROC proc) {
  MessageQueue* q = queue_of(t);
  Lock lock(q->lock);
  if (q->dead) return false;
  for (const MSG& m : q->posted)
    if (m.message == WM_TIMER && m.hwnd == hwnd && m.wParam == id) return true;
  q->posted.push_back(MSG{hwnd, WM_TIMER, id, reinterpret_cast<LPARAM>(proc), tick_ms(), POINT{0, 0}});
  q->changed |= kPostedKinds | QS_TIMER;
  satisfy_waiters(q);
  return true;
}

namespace {

LRESULT call_here(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  WNDPROC procedure;
  if (!window_procedure_here(hwnd, &procedure)) return 0;
  return procedure(hwnd, message, wparam, lparam);
}

}  // namespace

bool queue_ready_for(Object* o, const Waiter* w) {
  auto* q = static_cast<MessageQueue*>(o);
  return !q->sent.empty() || input_ready(q, w->queue_mask, w->queue_flags);
}

bool queue_has_input(MessageQueue* q, DWORD mask, DWORD flags) {
  Lock lock(q->lock);
  return input_ready(q, mask, flags);
}

Object* queue_object(MessageQueue* q) { return q; }

MessageQueue* queue_of(ThreadRecord* t) {
  MessageQueue* q = t->queue.load(std::memory_order_acquire);
  if (q != nullptr) return q;
  auto* fresh = new MessageQueue();
  if (t->queue.compare_exchange_strong(q, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;
  return q;
}

MessageQueue* current_queue() { return queue_of(current_thread()); }

void serve_sent_messages(MessageQueue* q) {
  for (;;) {
    SentMessage* s;
    {
      Lock lock(q->lock);
      if (q->sent.empty()) return;
      s = q->sent.front();
      q->sent.pop_front();
    }
    s->result = call_here(s->hwnd, s->message, s->wparam, s->lparam);
    event_set(s->reply);
  }
}

void queue_thread_ended(ThreadRecord* t) {
  MessageQueue* q = queue_of(t);  // made if missing, so a racing post sees it dead
  decltype(MessageQueue::sent) pending;
  {
    Lock lock(q->lock);
    q->dead = true;
    q->posted.clear();
    pending.swap(q->sent);
  }
  for (SentMessage* s : pending) {
    s->result = 0;
    event_set(s->reply);
  }
}

}  // namespace platform

using namespace platform;

ZYL_PLATFORM_API BOOL PostThreadMessageA(DWORD thread_id, UINT message, WPARAM wparam,
                                         LPARAM lparam) {
  ThreadRecord* t = thread_for_id(thread_id);  // a post never waits for the queue to exist
  if (t == nullptr) return platform_fail(ERROR_INVALID_THREAD_ID);
  bool ok = post_to(queue_of(t), nullptr, message, wparam, lparam);
  unref(t);
  return ok ? TRUE : platform_fail(ERROR_INVALID_THREAD_ID);
}

ZYL_PLATFORM_API BOOL PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (window == nullptr) return post_to(current_queue(), nullptr, message, wparam, lparam);
  ThreadRecord* t = window_owner(window);
  if (t == nullptr) return platform_fail(ERROR_INVALID_WINDOW_HANDLE);
  bool ok = post_to(queue_of(t), window, message, wparam, lparam);
  unref(t);
  return ok ? TRUE : platform_fail(ERROR_INVALID_WINDOW_HANDLE);
}

ZYL_PLATFORM_API LRESULT SendMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  ThreadRecord* t = window_owner(window);
  if (t == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  ThreadRecord* self = current_thread();
  if (t == self) {
    unref(t);
    return call_here(window, message, wparam, lparam);
  }
  SentMessage s{window, message, wparam, lparam};
  s.reply = event_new(true, false);
  MessageQueue* target = queue_of(t);
  bool queued;
  {
    Lock lock(target->lock);
    queued = !target->dead;
    if (queued) {
      target->sent.push_back(&s);
      satisfy_waiters(target);
    }
  }
  unref(t);  // the queue's end completes the message if the thread goes
  if (queued) {
    MessageQueue* own = queue_of(self);
    Object* reply = s.reply;
    while (wait_objects(&reply, 1, false, WaitDeadline{}, own, QS_SENDMESSAGE, 0) != WAIT_OBJECT_0)
      serve_sent_messages(own);
  } else {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  }
  unref(s.reply);
  return s.result;
}

ZYL_PLATFORM_API BOOL PeekMessageA(LPMSG message, HWND window, UINT filter_min, UINT filter_max,
                                   UINT remove) {
  if (message == nullptr) return platform_fail(ERROR_INVALID_PARAMETER);
  MessageQueue* q = current_queue();
  serve_sent_messages(q);
  return take(q, message, window, filter_min, filter_max, (remove & PM_REMOVE) != 0) ? TRUE : FALSE;
}

ZYL_PLATFORM_API BOOL GetMessageA(LPMSG message, HWND window, UINT filter_min, UINT filter_max) {
  if (message == nullptr) return platform_fail(ERROR_INVALID_PARAMETER);
  if (window != nullptr && window != reinterpret_cast<HWND>(LONG_PTR{-1}) && !IsWindow(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  MessageQueue* q = current_queue();
  for (;;) {
    serve_sent_messages(q);
    if (take(q, message, window, filter_min, filter_max, true))
      return message->message == WM_QUIT ? 0 : 1;
    wait_objects(nullptr, 0, false, WaitDeadline{}, q, QS_ALLINPUT, 0);
  }
}

ZYL_PLATFORM_API BOOL TranslateMessage(const MSG*) { return FALSE; }

ZYL_PLATFORM_API LRESULT DispatchMessageA(const MSG* message) {
  if (message == nullptr) return 0;
  if (message->message == WM_TIMER && message->lParam != 0) {
    reinterpret_cast<TIMERPROC>(message->lParam)(message->hwnd, WM_TIMER, message->wParam,
                                                 message->time);
    return 0;
  }
  if (message->hwnd == nullptr) return 0;
  return call_here(message->hwnd, message->message, message->wParam, message->lParam);
}

ZYL_PLATFORM_API void PostQuitMessage(int exit_code) {
  MessageQueue* q = current_queue();
  Lock lock(q->lock);
  q->quit = true;
  q->quit_code = exit_code;
  q->changed |= kPostedKinds;
  satisfy_waiters(q);
}
