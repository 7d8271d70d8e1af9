// Every page parser of the portal on one page: the case header, movement history and its
// documents popup, notifications grid, parties tree and party detail, the Processos tree
// fragments and search, the login page.
#include "citius/detail.hpp"
#include "citius/historico.hpp"
#include "citius/notifications.hpp"
#include "citius/parties.hpp"
#include "citius/processos.hpp"
#include "citius/session.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace citius;
  const auto page = fuzz::text(data, size);
  (void)detail::parse_case_header(page);
  (void)detail::clean_action_value(page);
  (void)historico::parse_historico_page(page);
  (void)historico::next_page_fields(page);
  (void)historico::parse_select_options(page, "select");
  (void)historico::extract_acto_processual_w(page);
  (void)notifications::parse_notifications_grid(page);
  (void)parties::parse_intervenientes_tree(page);
  (void)parties::parse_party_detail(page);
  (void)parties::is_mandatario_role(page);
  (void)processos::parse_tree_spans(page, "node");
  (void)processos::search_fields(page, "123/24.0T8LSB");
  (void)processos::decode_node_id(page);
  (void)processos::court_case_number_from_label(page);
  (void)processos::process_label_matches(page, "123/24.0T8LSB");
  (void)html::parse_login_form(page);
  (void)html::login_error_message(page);
  return 0;
}
