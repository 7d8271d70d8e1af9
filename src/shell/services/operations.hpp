// The operation table of a service: a constant array of name and member function, sorted by
// name in byte order, which is checked when the program is compiled. A service serves its
// table to the registry in one call, and looks an operation up in it by name.
//
// A member function answers in one of four ways:
//   runtime::Reply (S::*)(const util::Json& args)                   at once, with its reply
//   runtime::Reply (S::*)(const Caller&, const util::Json& args)    the same, told who calls
//   void (S::*)(const util::Json& args, runtime::ReplyChannel&)     on the channel, now or later
//   void (S::*)(const Caller&, const util::Json&, runtime::ReplyChannel&)
//                                                                    the same, told who calls
// (the file-system service and the opener add one more, with the call's grants:
// scope_cache.hpp).
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <type_traits>

#include "runtime/reply.hpp"
#include "shell/registry.hpp"

namespace shell::services {

template <class Member>
struct OperationEntry {
  std::string_view name;
  Member run;
};

template <class Member, std::size_t N>
using OperationTable = std::array<OperationEntry<Member>, N>;

// True when the names are strictly increasing in byte order (so also unique) and not empty.
template <class Member, std::size_t N>
constexpr bool sorted_table(const OperationTable<Member, N>& table) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].name.empty()) return false;
    if (i > 0 && !(table[i - 1].name < table[i].name)) return false;
  }
  return N > 0;
}

// The entry of that exact name, or null.
template <class Member, std::size_t N>
constexpr const OperationEntry<Member>* find_operation(const OperationTable<Member, N>& table, std::string_view name) {
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const OperationEntry<Member>& entry, std::string_view n) { return entry.name < n; });
  return it != table.end() && it->name == name ? &*it : nullptr;
}

// The operation names of a table, in its order.
template <class Member, std::size_t N>
constexpr std::array<std::string_view, N> operation_names(const OperationTable<Member, N>& table) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = table[i].name;
  return names;
}

// Gives the registered `service` every operation of `table`, answered by `self`.
template <class S, class Member, std::size_t N>
void serve_operations(ServiceRegistry& registry, std::string_view service, S& self,
                      const OperationTable<Member, N>& table) {
  for (const auto& entry : table) {
    const Member run = entry.run;
    if constexpr (std::is_invocable_r_v<runtime::Reply, Member, S&, const util::Json&>) {
      registry.add_operation(service, entry.name, [&self, run](const util::Json& args, runtime::ReplyChannel& reply) {
        reply.send(std::invoke(run, self, args));
      });
    } else if constexpr (std::is_invocable_r_v<runtime::Reply, Member, S&, const Caller&, const util::Json&>) {
      registry.add_caller_operation(
          service, entry.name, [&self, run](const Caller& caller, const util::Json& args, runtime::ReplyChannel& reply) {
            reply.send(std::invoke(run, self, caller, args));
          });
    } else if constexpr (std::is_invocable_v<Member, S&, const util::Json&, runtime::ReplyChannel&>) {
      registry.add_operation(service, entry.name, [&self, run](const util::Json& args, runtime::ReplyChannel& reply) {
        std::invoke(run, self, args, reply);
      });
    } else {
      static_assert(std::is_invocable_v<Member, S&, const Caller&, const util::Json&, runtime::ReplyChannel&>,
                    "an operation answers at once or on its channel, told who calls or not");
      registry.add_caller_operation(
          service, entry.name, [&self, run](const Caller& caller, const util::Json& args, runtime::ReplyChannel& reply) {
            std::invoke(run, self, caller, args, reply);
          });
    }
  }
}

// Runs the operation of that name of an immediate table, or answers "Command <key> not found".
template <class S, class Member, std::size_t N, class... Args>
runtime::Reply run_operation(S& self, const OperationTable<Member, N>& table, std::string_view service,
                             std::string_view operation, const Args&... args) {
  if (const auto* entry = find_operation(table, operation)) return std::invoke(entry->run, self, args...);
  return std::unexpected("Command " + operation_key(service, operation) + " not found");
}

}  // namespace shell::services
