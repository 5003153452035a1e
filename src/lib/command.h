#pragma once
// One row of the command table and the binding that turns a plain function into
// it. A command is an ordinary function: its leading parameters are injected
// (the host, a manager), the rest are decoded from the call's JSON object by the
// keys the row names, in order. The first argument that does not decode decides
// the error and the function never runs.
//
// A command that waits (on the network, on another process) takes a `Done<T>`
// among its injected parameters and returns void: it hands its work to the
// thread that owns what it waits on and returns at once, and that thread
// completes the call. Every other command answers by returning.
#include <array>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/result.h"
#include "framework/args.h"
#include "framework/host.h"
#include "framework/json.h"
#include "local/manager.h"
#include "ssh/manager.h"

namespace plovrin {

// What the dispatcher can inject into a command.
struct Context {
  Host& host;
  ssh::SshState ssh;
  local::LocalState local;
};

enum class Runs { main_thread, task };

// The target whose calls keep their order of arrival (a shell, a local
// session): its family and the key whose value names it. Calls with the same
// family and the same value share one FIFO.
struct Target {
  std::string_view family;
  std::string_view key;
};

struct Command {
  std::string_view name;
  Runs runs;
  // Empty (no key) for a command whose calls keep no order among themselves.
  Target target;
  // True for a command that completes through a `Done<T>`: its body only
  // decodes and hands its work over, so it may run on the dispatching thread.
  bool hands_over = false;
  // Decodes and runs; `reply` is called once (now, or later by the thread the
  // command handed its work to). An exception thrown by the body becomes an
  // error reply.
  std::function<void(Context&, const Call&, Reply)> run;
};

namespace detail {

template <class P>
struct IsDone : std::false_type {};
template <class T>
struct IsDone<Done<T>> : std::true_type {
  using Value = T;
};

template <class P>
struct Injected : std::false_type {};
template <>
struct Injected<Host&> : std::true_type {
  static Host& get(Context& c) { return c.host; }
};
template <>
struct Injected<const ssh::SshState&> : std::true_type {
  static const ssh::SshState& get(Context& c) { return c.ssh; }
};
template <>
struct Injected<const local::LocalState&> : std::true_type {
  static const local::LocalState& get(Context& c) { return c.local; }
};

inline Error invalid_arg(std::string_view key, std::string_view command, const std::string& why) {
  return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
              "`: " + why);
}

// Decodes one argument; returns false (and sets `error`) when it is refused.
template <class T>
bool decode_arg(const Call& call, std::string_view key, std::optional<T>& slot,
                std::optional<Error>& error) {
  using Kind = args::ArgKind<T>;
  if (call.bytes) {
    error = invalid_arg(key, call.name,
                        "command " + call.name + " expected a value for key " + std::string(key) +
                            " but the IPC call used a bytes payload");
    return false;
  }
  const Json* value = nullptr;
  if (call.args.is_object()) {
    auto it = call.args.find(key);
    if (it != call.args.end()) value = &*it;
  }
  if (!value) {
    if constexpr (args::OptionalKind<T>) {
      slot.emplace();
      return true;
    } else {
      error = invalid_arg(key, call.name,
                          "command " + call.name + " missing required key " + std::string(key));
      return false;
    }
  }
  auto decoded = Kind::decode(*value);
  if (!decoded) {
    error = invalid_arg(key, call.name, decoded.error());
    return false;
  }
  slot.emplace(std::move(*decoded));
  return true;
}

template <class P>
constexpr bool injected_v = Injected<P>::value || IsDone<std::decay_t<P>>::value;

// Decoded parameters are held until the call; injected ones take no slot.
template <class P>
using Slot = std::conditional_t<injected_v<P>, std::monostate, std::optional<std::decay_t<P>>>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class R>
Result<Json> to_json(R&& result) {
  if (!result) return fail(result.error());
  using Value = std::decay_t<R>;
  if constexpr (std::is_same_v<Value, Result<void>>) {
    return Json(nullptr);
  } else {
    auto& value = *result;
    if constexpr (IsOptional<std::decay_t<decltype(value)>>::value) {
      return value ? Json(std::move(*value)) : Json(nullptr);
    } else {
      return Json(std::move(value));
    }
  }
}

template <class... P>
constexpr size_t decoded_count() {
  return (size_t{0} + ... + (injected_v<P> ? 0 : 1));
}

template <class... P>
constexpr size_t done_count() {
  return (size_t{0} + ... + (IsDone<std::decay_t<P>>::value ? 1 : 0));
}

}  // namespace detail

// Binds `fn` as the command `name`. `keys` names the decoded parameters in order.
template <class R, class... P, size_t N>
Command command(std::string_view name, Runs runs, R (*fn)(P...),
                const std::array<std::string_view, N>& keys, Target target = {}) {
  static_assert(N == detail::decoded_count<P...>(), "one key per decoded parameter");
  static_assert(detail::done_count<P...>() <= 1, "at most one completion");
  static_assert(detail::done_count<P...>() == 0 || std::is_void_v<R>,
                "a command completing through Done returns void");
  auto run = [fn, keys](Context& ctx, const Call& call, Reply reply) {
    try {
      using Slots = std::tuple<detail::Slot<P>...>;
      Slots slots;
      std::optional<Error> error;
      size_t next_key = 0;
      auto decode_one = [&]<size_t I>(std::integral_constant<size_t, I>) {
        using Param = std::tuple_element_t<I, std::tuple<P...>>;
        if constexpr (!detail::injected_v<Param>) {
          if (!error) detail::decode_arg(call, keys[next_key], std::get<I>(slots), error);
          ++next_key;
        }
      };
      [&]<size_t... I>(std::index_sequence<I...>) {
        (decode_one(std::integral_constant<size_t, I>{}), ...);
      }
      (std::index_sequence_for<P...>{});
      if (error) return reply(*error);
      auto arg = [&]<size_t I>(std::integral_constant<size_t, I>) -> decltype(auto) {
        using Param = std::tuple_element_t<I, std::tuple<P...>>;
        using Plain = std::decay_t<Param>;
        if constexpr (detail::IsDone<Plain>::value) {
          using T = typename detail::IsDone<Plain>::Value;
          return Plain([reply](Result<T> result) { reply(detail::to_json(std::move(result))); });
        } else if constexpr (detail::Injected<Param>::value) {
          return detail::Injected<Param>::get(ctx);
        } else {
          return std::move(*std::get<I>(slots));
        }
      };
      [&]<size_t... I>(std::index_sequence<I...>) {
        if constexpr (detail::done_count<P...>() == 1) {
          fn(arg(std::integral_constant<size_t, I>{})...);
        } else {
          reply(detail::to_json(fn(arg(std::integral_constant<size_t, I>{})...)));
        }
      }
      (std::index_sequence_for<P...>{});
    } catch (...) {
      reply(fail(internal_error(std::current_exception())));
    }
  };
  return Command{name, runs, target, detail::done_count<P...>() == 1, std::move(run)};
}

template <class R, class... P>
Command command(std::string_view name, Runs runs, R (*fn)(P...)) {
  return command(name, runs, fn, std::array<std::string_view, 0>{});
}

}  // namespace plovrin
