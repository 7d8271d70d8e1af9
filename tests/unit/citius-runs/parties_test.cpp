// The readers of the parties tree and of a party's detail page.
#include "citius/parties.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../citius-html/citius_fixture.hpp"

namespace {

namespace pt = citius::parties;
using std::nullopt;
using std::optional;
using std::string;

// Rows are compared index by index, so the order in which the tree yields its parties is checked
// along with their ids, roles, names and parents.
TEST(IntervenientesTree, RolesNamesAndParents) {
  const auto parties = pt::parse_intervenientes_tree(citius_fixture("parties_tree.html"));
  const struct {
    const char* id;
    const char* role;
    const char* name;
    optional<string> parent;
  } expected[] = {
      {"P1", "Autor", "Maria da Silva", nullopt},
      {"L1", "Mandatário", "Dr. Rui Costa", "P1"},
      {"L2", "Mandatária", "Dra. Ana Lopes", "P1"},
      {"R2", "", "Sem dois pontos", "P1"},  // a list of another id passes the outer parent on
      {"L4", "Mandatário", "Órfão", nullopt},  // dependants before any party of the item
      {"L3", "Mandatário", "Sem Pai", nullopt},
      {"R1", "Réu", "Empresa X, Lda.", nullopt},
  };
  // The size check has to stop the test, because the loop runs to parties.size() and a longer
  // result would read past the end of the expected table.
  ASSERT_EQ(parties.size(), std::size(expected));
  for (std::size_t i = 0; i < parties.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(parties[i].citius_interveniente_id, expected[i].id);
    EXPECT_EQ(parties[i].role, expected[i].role);
    EXPECT_EQ(parties[i].name, expected[i].name);
    EXPECT_EQ(parties[i].parent_citius_interveniente_id, expected[i].parent);
  }
  // The span has the class and an id, yet nothing is read from it because its list does not have
  // the id "interv".
  EXPECT_TRUE(pt::parse_intervenientes_tree("<ul id='other'><li><span class='interv' id='x'>A: B</span></li></ul>").empty());
}

TEST(IntervenientesTree, BoldWithoutRoleFallsBackToTheColon) {
  // With the bold mark-up removed the text is ":: Réu : Nome  Dois", so the first colon stands at
  // the very start and leaves nothing before it for a role.
  const auto parties = pt::parse_intervenientes_tree(
      "<ul id='interv'><li><span class='interv' id='a'><b>::</b> R\u00E9u : Nome  Dois</span></li></ul>");
  ASSERT_EQ(parties.size(), 1u);
  // The role comes from the first colon of the whole text, which is the bold one.
  EXPECT_EQ(parties[0].role, "");
  // Everything after that first colon is kept, the later colons included, and the two blanks
  // between "Nome" and "Dois" collapse into one.
  EXPECT_EQ(parties[0].name, ": R\u00E9u : Nome Dois");
}

// Contacts come back in a fixed order with near repeats kept: "912 345 678" and "912345678" are
// two entries of different types, and so are the two spellings of the e-mail address.
TEST(PartyDetail, TaxNumberContactsAndLastEmail) {
  const auto detail = pt::parse_party_detail(citius_fixture("parties_detail_lawyer.html"));
  EXPECT_EQ(detail.tax_id, "123456789");
  const std::pair<const char*, const char*> expected[] = {
      {"email", "rui@advogados.pt"}, {"mobile", "912 345 678"}, {"other", "912345678"},
      {"landline", "213 456 789"},   {"other", "+351 213 456 789"}, {"address", "Rua Augusta, 1"},
      {"website", "advogados.pt"},   {"website", "http://example.pt"}, {"email", "RUI@Advogados.pt"},
  };
  // This must stop the test on a mismatch, as the loop below indexes expected by the size of the
  // parsed list.
  ASSERT_EQ(detail.contacts.size(), std::size(expected));
  for (std::size_t i = 0; i < detail.contacts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(detail.contacts[i].type, expected[i].first);
    EXPECT_EQ(detail.contacts[i].value, expected[i].second);
    EXPECT_EQ(detail.contacts[i].label, nullopt);
  }
  // Two e-mail contacts were read, and the later one becomes the party's address with its letter
  // case untouched.
  EXPECT_EQ(detail.email, "RUI@Advogados.pt");
}

TEST(PartyDetail, MailtoAnchorWhenNoEmailRow) {
  const auto detail = pt::parse_party_detail(citius_fixture("parties_detail_mailto.html"));
  EXPECT_EQ(detail.tax_id, nullopt);  // "NIF/" has no digits after it
  // The address taken from the link fills both the email field and the single contact checked
  // below.
  EXPECT_EQ(detail.email, "ana@lopes.pt");
  ASSERT_EQ(detail.contacts.size(), 1u);
  // The contact has no label, and its JSON then has no "label" key at all rather than a null.
  EXPECT_EQ(util::Json(detail.contacts[0]).dump(), R"({"type":"email","value":"ana@lopes.pt"})");

  // A page without any known data is not an error: the reader returns an empty detail.
  const auto empty = pt::parse_party_detail("<p>nada</p>");
  EXPECT_TRUE(empty.contacts.empty());
  EXPECT_EQ(empty.email, nullopt);
  EXPECT_EQ(empty.tax_id, nullopt);
  // The label may be in lower case, and colons, blanks and no-break spaces before the number are
  // skipped. Digits are taken up to the "x", and the result stays a string, so the leading zeros
  // survive.
  EXPECT_EQ(pt::parse_party_detail("<p>nif :\u00A0: 0012x</p>").tax_id, "0012");
}

// Spaces, brackets and hyphens do not count for a landline: "(21) 3456-7890" passes with ten
// digits starting with 2, while eight digits, a leading 351 or a leading 9 fail.
TEST(PartyRules, LandlineAndMandatario) {
  EXPECT_TRUE(pt::looks_like_landline("213 456 789"));
  EXPECT_TRUE(pt::looks_like_landline("(21) 3456-7890"));
  EXPECT_FALSE(pt::looks_like_landline("21345678"));
  EXPECT_FALSE(pt::looks_like_landline("351 213456789"));
  EXPECT_FALSE(pt::looks_like_landline("912345678"));

  // Roles are compared after trimming, lowering case and removing accents, so "MANDATÁRIO" and
  // "mandatãrio" both become "mandatario", while "Mandatério" becomes "mandaterio" and fails.
  // Further words may follow the prefix but none may come before it.
  const std::pair<const char*, bool> roles[] = {
      {"Mandatário", true},   {"  MANDAT\u00C1RIO Judicial", true}, {"mandat\u00E3rio", true},
      {"Mandatária", false},  // the prefix is "mandatario" exactly
      {"Mandatario", true},   {"Mandat\u00E9rio", false},            {"Autor", false},
      {"O Mandatário", false}, {"", false},
  };
  for (const auto& [role, expected] : roles) EXPECT_EQ(pt::is_mandatario_role(role), expected) << role;
}

TEST(PartyJson, OptionalFieldsLeftOut) {
  util::Json out = util::Json::object();
  // The seven values follow the member order: role, name, tax number, own id, parent id, contacts,
  // e-mail. The missing optionals vanish from the output, but an empty contact list is still
  // written as [].
  pt::append_json(out, {"Autor", "Maria", nullopt, "P1", nullopt, {}, nullopt});
  EXPECT_EQ(out.dump(), R"({"role":"Autor","name":"Maria","citiusIntervenienteId":"P1","contacts":[]})");
  util::Json full = util::Json::object();
  pt::append_json(full, {"M", "Rui", "123", "L1", "P1", {{"mobile", "9", "x"}}, "r@x.pt"});
  // Comparing the dumped text also fixes the order of the keys, not just their values.
  EXPECT_EQ(full.dump(),
            R"({"role":"M","name":"Rui","taxId":"123","citiusIntervenienteId":"L1","parentCitiusIntervenienteId":"P1",)"
            R"("contacts":[{"type":"mobile","value":"9","label":"x"}],"email":"r@x.pt"})");
}

}  // namespace
