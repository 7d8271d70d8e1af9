// The service registry: the desktop services and the shell's own services, each with the
// operations it answers. A service operation is called from the page by its key, the
// service identifier, a dot and the operation name ("event.listen", "fs.read_file").
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/reply.hpp"

namespace shell {

// One operation: runs on the main thread and answers on `reply`, at once or later.
using Operation = std::function<void(const util::Json& args, runtime::ReplyChannel& reply)>;

// Who makes a call, for the operations whose reach depends on the grants that admitted it
// (the file-system service and the opener). The texts live as long as the call.
struct Caller {
  std::string_view key;
  std::string_view window_label;
  std::string_view page_url;
};
using CallerOperation = std::function<void(const Caller& caller, const util::Json& args, runtime::ReplyChannel& reply)>;

// "<service>.<operation>".
std::string operation_key(std::string_view service, std::string_view operation);

class ServiceRegistry {
 public:
  // Adds a service; services keep the order in which they were added. Adding a service
  // twice is a broken start-up: it throws std::logic_error.
  void add_service(std::string_view service);
  // Gives a registered service one operation; throws std::logic_error for an unknown service.
  void add_operation(std::string_view service, std::string_view operation, Operation run);
  // The same, for an operation that is told who calls it.
  void add_caller_operation(std::string_view service, std::string_view operation, CallerOperation run);

  bool has_service(std::string_view service) const;
  // The service identifiers in registration order.
  const std::vector<std::string>& services() const { return order_; }
  // The keys of every operation served, in byte order.
  std::vector<std::string> keys() const;
  // The operation of that key, or null when its service is unknown or has no such operation.
  const Operation* find(std::string_view key) const;
  // The operation of that key that is told who calls it, or null.
  const CallerOperation* find_caller_operation(std::string_view key) const;

 private:
  std::vector<std::string> order_;
  std::map<std::string, Operation, std::less<>> operations_;
  std::map<std::string, CallerOperation, std::less<>> caller_operations_;
};

}  // namespace shell
