#include "citius/client.hpp"

namespace citius {

std::expected<CitiusClient, CitiusError> CitiusClient::create() { return CitiusClient(); }

void CitiusClient::reset() { logged_in_ = false; }

}  // namespace citius
