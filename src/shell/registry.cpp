/*
 * Registration and lookup behind the dotted keys. Services sit in a vector that keeps their order;
 * operations sit in two maps under the joined key, split by whether they are told their caller. A
 * service has to be added before its operations, because both add functions check the vector
 * first.
 */
#include "shell/registry.hpp"

#include <algorithm>
#include <stdexcept>

namespace shell {

std::string operation_key(std::string_view service, std::string_view operation) {
  std::string key;
  // Sized for the whole key up front: "fs" and "read_file" need 2 + 1 + 9 = 12 characters.
  key.reserve(service.size() + 1 + operation.size());
  key.append(service).append(".").append(operation);
  return key;
}

void ServiceRegistry::add_service(std::string_view service) {
  if (has_service(service)) throw std::logic_error("service registered twice: " + std::string(service));
  order_.emplace_back(service);
}

void ServiceRegistry::add_operation(std::string_view service, std::string_view operation, Operation run) {
  if (!has_service(service)) throw std::logic_error("operation of an unregistered service: " + std::string(service));
  // A second operation under the same key replaces the first without an error, unlike a repeated
  // service.
  operations_.insert_or_assign(operation_key(service, operation), std::move(run));
}

void ServiceRegistry::add_caller_operation(std::string_view service, std::string_view operation, CallerOperation run) {
  if (!has_service(service)) throw std::logic_error("operation of an unregistered service: " + std::string(service));
  caller_operations_.insert_or_assign(operation_key(service, operation), std::move(run));
}

bool ServiceRegistry::has_service(std::string_view service) const {
  return std::find(order_.begin(), order_.end(), service) != order_.end();
}

std::vector<std::string> ServiceRegistry::keys() const {
  std::vector<std::string> out;
  for (const auto& [key, run] : operations_) out.push_back(key);
  for (const auto& [key, run] : caller_operations_) out.push_back(key);
  // Each map is ordered by itself, but the second run of keys follows the first, so the joined
  // list needs its own sort.
  std::sort(out.begin(), out.end());
  return out;
}

const Operation* ServiceRegistry::find(std::string_view key) const {
  auto it = operations_.find(key);
  // The pointer leads into the map and stays valid as other operations are added, since map
  // entries do not move.
  return it == operations_.end() ? nullptr : &it->second;
}

const CallerOperation* ServiceRegistry::find_caller_operation(std::string_view key) const {
  auto it = caller_operations_.find(key);
  return it == caller_operations_.end() ? nullptr : &it->second;
}

}  // namespace shell
