// A connection's channels on the protocol side: output taken or held back,
// and each channel's queue of writes, size changes and its close.
#include <algorithm>

#include "ssh/connection_core.h"

namespace plovrin::ssh {

namespace {
// A channel sends at most this much a round (one packet of OpenSSH's size),
// so that a key of another channel waits behind at most one slice of it.
constexpr size_t kSlice = size_t{32} << 10;
// Held-back output is taken out of libssh in pieces of this size.
constexpr size_t kReadChunk = size_t{64} << 10;
// Input waiting for a shell that does not read it: beyond this a write fails.
constexpr size_t kMaxQueuedInput = size_t{16} << 20;

std::string sent_of(const std::string& why, size_t sent, size_t total) {
  return why + "; " + std::to_string(sent) + " of " + std::to_string(total) + " bytes were sent";
}
}  // namespace

// ---- incoming ----

bool Connection::Core::offer(Slot& slot, std::string_view bytes, bool extended) {
  if (slot.exec) {
    slot.exec->append(bytes, extended);
    events_->data(slot.number, bytes, extended);  // traced, dropped
    return true;
  }
  return events_->data(slot.number, bytes, extended);
}

// libssh passes everything its buffer for the stream holds; `total` less what
// was held already is what has just arrived.
void Connection::Core::hold(Slot& slot, size_t total, bool extended) {
  size_t fresh = total - slot.buffered[extended];
  slot.buffered[extended] = total;
  if (fresh == 0) return;
  if (!slot.held.empty() && slot.held.back().extended == extended)
    slot.held.back().bytes += fresh;
  else
    slot.held.push_back(Held{extended, fresh});
}

int Connection::Core::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                              void* user) {
  auto* slot = static_cast<Slot*>(user);
  const bool extended = is_stderr != 0;
  try {
    // Taking it would pass output held before it.
    if (slot->holding()) {
      slot->core->hold(*slot, len, extended);
      return 0;
    }
    if (slot->core->offer(*slot, std::string_view(static_cast<const char*>(data), len), extended))
      return static_cast<int>(len);
    slot->core->hold(*slot, len, extended);
    return 0;
  } catch (...) {
    log_exception("channel data");
    return static_cast<int>(len);
  }
}

// Offers held-back output in arrival order until it is taken or refused again.
// Reading it out of libssh reopens the channel's window.
void Connection::Core::drain(Slot& slot) {
  std::string chunk;
  for (;;) {
    if (!slot.stash.empty()) {
      if (!offer(slot, slot.stash, slot.stash_extended)) return;
      slot.stash.clear();
      continue;
    }
    if (slot.held.empty()) break;
    Held& next = slot.held.front();
    const bool extended = next.extended;
    const size_t want = std::min(next.bytes, kReadChunk);
    chunk.resize(want);
    int got = ssh_channel_read_nonblocking(slot.channel, chunk.data(), static_cast<uint32_t>(want),
                                           extended);
    if (got <= 0) {  // libssh has let go of it: nothing left to offer
      slot.held.clear();
      slot.buffered = {0, 0};
      break;
    }
    auto n = static_cast<size_t>(got);
    next.bytes -= n;
    slot.buffered[extended] -= n;
    if (next.bytes == 0) slot.held.pop_front();
    slot.stash.assign(chunk.data(), n);
    slot.stash_extended = extended;
  }
  if (slot.close_held) {
    slot.close_held = false;
    closed_by_server(slot);
  }
}

void Connection::Core::on_eof(ssh_session, ssh_channel, void* user) {
  auto* slot = static_cast<Slot*>(user);
  slot->eof = true;
  try {
    if (slot->exec) slot->exec->finish();
  } catch (...) {
    log_exception("channel end of file");
  }
}

void Connection::Core::on_close(ssh_session, ssh_channel, void* user) {
  auto* slot = static_cast<Slot*>(user);
  try {
    // Its output first: the close is reported once all of it was taken.
    if (slot->holding())
      slot->close_held = true;
    else
      slot->core->closed_by_server(*slot);
  } catch (...) {
    log_exception("channel close");
  }
}

void Connection::Core::closed_by_server(Slot& slot) {
  slot.remote_closed = true;
  if (slot.exec) slot.exec->finish();
  events_->channel_close(slot.number);
}

void Connection::Core::resume(uint32_t number) {
  if (Slot* slot = find(number)) drain(*slot);
}

// ---- outgoing ----

void Connection::Core::open_channel(std::shared_ptr<ExecOutput> exec, Then<uint32_t> opened) {
  ssh_session s = session_.get();
  if (!connected() || closing_)
    return opened(*this, fail(connected() ? "the connection was closed" : error()));
  ssh_channel channel = ssh_channel_new(s);
  if (!channel) return opened(*this, fail(error()));
  auto slot = std::make_unique<Slot>();
  slot->core = this;
  slot->number = next_channel_++;
  slot->channel = channel;
  slot->exec = std::move(exec);
  slot->callbacks.userdata = slot.get();
  slot->callbacks.channel_data_function = on_data;
  slot->callbacks.channel_eof_function = on_eof;
  slot->callbacks.channel_close_function = on_close;
  ssh_callbacks_init(&slot->callbacks);
  ssh_set_channel_callbacks(channel, &slot->callbacks);
  const uint32_t number = slot->number;
  slots_.emplace(number, std::move(slot));
  auto advance_open = [this, number, opened] {
    Slot* slot = find(number);
    if (!slot) {
      opened(*this, fail(error()));
      return true;
    }
    int rc = ssh_channel_open_session(slot->channel);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      std::string why = error();
      slot->exec = nullptr;  // it fails through `opened`, not as an empty result
      free_slot(*slot);
      slots_.erase(number);
      opened(*this, fail(why));
      return true;
    }
    slot->open = true;
    opened(*this, number);
    return true;
  };
  steps_.push_back(
      Step{advance_open, [this, opened](const std::string& why) { opened(*this, fail(why)); }});
  advance();
}

void Connection::Core::request(uint32_t number, std::function<int(ssh_channel)> send,
                               Then<void> replied) {
  auto advance_request = [this, number, send, replied] {
    Slot* slot = find(number);
    if (!slot || slot->remote_closed || slot->close_held || slot->close_sent) {
      replied(*this, fail("the server closed the channel"));
      return true;
    }
    int rc = send(slot->channel);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK)
      replied(*this, fail(error()));
    else
      replied(*this, {});
    return true;
  };
  steps_.push_back(Step{advance_request,
                        [this, replied](const std::string& why) { replied(*this, fail(why)); }});
  advance();
}

void Connection::Core::write(uint32_t number, std::string data, Done<void> done) {
  Slot* slot = find(number);
  if (!slot || slot->remote_closed || slot->close_held || slot->close_requested)
    return done(fail(sent_of("the shell's channel is closed", 0, data.size())));
  if (slot->queued_bytes + data.size() > kMaxQueuedInput)
    return done(fail(sent_of("the shell is not reading its input (" +
                                 std::to_string(slot->queued_bytes) + " bytes are waiting)",
                             0, data.size())));
  // Only queued here: work() sends it, a slice a round, on the protocol thread.
  slot->queued_bytes += data.size();
  Outgoing item;
  item.bytes = std::move(data);
  item.done = std::move(done);
  slot->out.push_back(std::move(item));
}

void Connection::Core::resize(uint32_t number, uint32_t cols, uint32_t rows, Done<void> done) {
  Slot* slot = find(number);
  if (!slot || slot->remote_closed || slot->close_held || slot->close_requested)
    return done(fail("the shell's channel is closed"));
  Outgoing item;
  item.kind = Outgoing::resize;
  item.cols = cols;
  item.rows = rows;
  item.done = std::move(done);
  slot->out.push_back(std::move(item));
}

void Connection::Core::close_channel(uint32_t number) {
  Slot* slot = find(number);
  if (!slot || slot->close_requested) return;
  slot->close_requested = true;
}

// One round of a channel's queue, in call order: its size changes, and at
// most one slice of its data as the window allows; a close asked for goes out
// after the last write. True while it has data that could go now.
bool Connection::Core::pump(Slot& slot, size_t& round) {
  size_t budget = std::min(kSlice, round);
  while (!slot.out.empty() && slot.open && !slot.remote_closed && !slot.close_sent) {
    Outgoing& item = slot.out.front();
    if (item.kind == Outgoing::resize) {
      int rc = ssh_channel_change_pty_size(slot.channel, static_cast<int>(item.cols),
                                           static_cast<int>(item.rows));
      auto done = std::move(item.done);
      slot.out.pop_front();
      done(rc == SSH_OK ? Result<void>() : fail(error()));
      continue;
    }
    std::string failure;
    while (item.sent < item.bytes.size()) {
      if (budget == 0) return true;  // the other channels' turn
      uint32_t room = ssh_channel_window_size(slot.channel);
      if (room == 0) return false;  // the server's window adjust brings us back
      size_t n = std::min({static_cast<size_t>(room), item.bytes.size() - item.sent, budget});
      int rc =
          ssh_channel_write(slot.channel, item.bytes.data() + item.sent, static_cast<uint32_t>(n));
      if (rc == SSH_ERROR) {
        failure = connected() ? error() : "the connection has ended (" + error() + ")";
        if (failure.empty()) failure = "the channel refused the data";
        break;
      }
      if (rc <= 0) return false;
      item.sent += static_cast<size_t>(rc);
      slot.queued_bytes -= static_cast<size_t>(rc);
      budget -= std::min(budget, static_cast<size_t>(rc));
      round -= std::min(round, static_cast<size_t>(rc));
    }
    // Answered as soon as its own bytes are in libssh's hands, whatever else
    // the connection still has to send.
    auto done = std::move(item.done);
    size_t sent = item.sent, total = item.bytes.size();
    slot.queued_bytes -= total - sent;
    slot.out.pop_front();
    done(failure.empty() ? Result<void>() : fail(sent_of(failure, sent, total)));
  }
  if (slot.out.empty() && slot.close_requested && !slot.close_sent && !slot.remote_closed) {
    // Output still held back is dropped with the channel.
    drain(slot);
    slot.close_sent = true;
    ssh_channel_close(slot.channel);
  }
  return false;
}

// Bytes in libssh's output buffer (its poll flags would say only that it
// waits to learn whether the socket is writable).
bool Connection::Core::holds_output() {
  return (ssh_get_status(session_.get()) & SSH_WRITE_PENDING) != 0;
}

void Connection::Core::fail_writes(Slot& slot, const std::string& why) {
  auto out = std::move(slot.out);
  slot.out.clear();
  slot.queued_bytes = 0;
  for (auto& item : out) {
    if (item.kind == Outgoing::resize)
      item.done(fail(why));
    else
      item.done(fail(sent_of(why, item.sent, item.bytes.size())));
  }
}

}  // namespace plovrin::ssh
