// The operation table of a shell service: one constant array of (name, member function),
// sorted by name and checked when the program is compiled, served from the registry.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "runtime/reply.hpp"
#include "shell/registry.hpp"

namespace shell::services {

template <class Service>
struct MemberOperation {
  std::string_view name;
  runtime::Reply (Service::*run)(const Caller& caller, const util::Json& args);
};

// True when the names are in strictly rising byte order (so none repeats).
template <class Service, std::size_t N>
constexpr bool sorted_by_name(const std::array<MemberOperation<Service>, N>& table) {
  for (std::size_t i = 1; i < N; ++i)
    if (!(table[i - 1].name < table[i].name)) return false;
  return true;
}

// Gives the registered `service` every operation of `table`, run on `self`.
template <class Service, std::size_t N>
void serve_table(ServiceRegistry& registry, std::string_view service, Service& self,
                 const std::array<MemberOperation<Service>, N>& table) {
  for (const auto& operation : table)
    registry.add_caller_operation(
        service, operation.name,
        [&self, run = operation.run](const Caller& caller, const util::Json& args, runtime::ReplyChannel& reply) {
          reply.send((self.*run)(caller, args));
        });
}

}  // namespace shell::services
