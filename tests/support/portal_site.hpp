// The portal's case pages for the fake portal: rules that answer a request by its method,
// its target (path and query) and, for posts, parts of its form body. The rule added last
// wins, so a test overrides the standard site by adding rules.
#pragma once

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fake_portal.hpp"

namespace runs {

using fakeportal::Page;

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TAVRINCO_FIXTURES) + "/citius/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline Page html(std::string body, int status = 200) { return Page{status, std::move(body)}; }
inline Page page(const std::string& fixture_name, int status = 200) { return html(fixture(fixture_name), status); }
inline Page pdf(std::string bytes) { return Page{200, std::move(bytes), "application/pdf"}; }
inline Page status(int code) { return Page{code, "<html><body>status</body></html>"}; }

class Site {
 public:
  Site() : rules_(std::make_shared<Rules>()) {}

  Site& get(std::string target, Page answer) { return add("GET", std::move(target), {}, std::move(answer)); }
  // A post whose body holds every one of the parts.
  Site& post(std::string target, std::vector<std::string> body_parts, Page answer) {
    return add("POST", std::move(target), std::move(body_parts), std::move(answer));
  }

  // The route for FakePortal::set_route; later rules still count.
  fakeportal::Route route() const {
    return [rules = rules_](const fakeportal::Request& request) -> std::optional<Page> {
      std::lock_guard lock(rules->mutex);
      for (auto it = rules->list.rbegin(); it != rules->list.rend(); ++it) {
        if (it->method != request.method || it->target != request.target) continue;
        bool all = true;
        for (const auto& part : it->body_parts) all = all && request.body.find(part) != std::string::npos;
        if (all) return it->answer;
      }
      return std::nullopt;
    };
  }

 private:
  struct Rule {
    std::string method, target;
    std::vector<std::string> body_parts;
    Page answer;
  };
  struct Rules {
    std::mutex mutex;
    std::vector<Rule> list;
  };

  Site& add(std::string method, std::string target, std::vector<std::string> parts, Page answer) {
    std::lock_guard lock(rules_->mutex);
    rules_->list.push_back({std::move(method), std::move(target), std::move(parts), std::move(answer)});
    return *this;
  }

  std::shared_ptr<Rules> rules_;
};

inline constexpr char processos[] = "/habilus/myhabilus/myhabilus.aspx";
inline constexpr char tree[] = "/habilus/Ajax/TreeElements.ashx";
inline constexpr char popup_path[] = "/habilus/myhabilus/ProcessosMandatario/DocHistoricoPopup.aspx?w=";
inline constexpr char acto_path[] = "/habilus/myhabilus/ProcessosMandatario/ActoProcessual.aspx?w=";

// A portal with two courts:
//   C1 (sections S1: P9 "999/20.0T8LSB - Outro", P8 "888/20.0T8LSB - Erro"; S2: "P/1" "1234/21.5T8LSB - Ação Comum")
//   C2 (section S3: P3 "1234/21.5T8LSB - Ação Comum", P4 with a blank label)
// Case P/1 has a header, the parties of parties_tree.html and two history pages (rows 50, 40
// and 30, 20, 10); 50 has two attachments, 30 one act, 20 an error popup. Case P9 has an error
// page for its header, and its parties and history answer 500. Case P8's header is the portal's
// error label.
inline Site standard_site() {
  Site site;
  site.get(processos, page("tree_processos.html"))
      .post(processos, {}, page("tree_processos.html"))
      .post(tree, {"type=court&court=C1&"},
            html(R"(<span class="section" id="S1">1.º Juízo</span><span class="section" id="S2">2.º Juízo</span>)"))
      .post(tree, {"type=court&court=C2&"}, html(R"(<span class="section" id="S3">Juízo do Porto</span>)"))
      .post(tree, {"type=section&court=C1&section=S1&"},
            html(R"(<span class="process" id="P9">999/20.0T8LSB - Outro</span>)"
                 R"(<span class="process" id="P8">888/20.0T8LSB - Erro</span>)"))
      .post(tree, {"type=section&court=C1&section=S2&"},
            html(R"(<span class="process" id="P%2F1">1234/21.5T8LSB - Ação Comum</span>)"))
      .post(tree, {"type=section&court=C2&section=S3&"},
            html(R"(<span class="process" id="P3">1234/21.5T8LSB - Ação Comum</span>)"
                 R"(<span class="process" id="P4">  </span>)"))
      .get("/habilus/myhabilus/NotificacoesCitacoes/NotCitIndex.aspx?Lidas=0", page("sync_notifications.html"))
      .get("/habilus/myhabilus/dp.aspx?ID=P%2F1&UNO=S2", page("detail_dp.html"))
      .get("/habilus/myhabilus/dp.aspx?ID=P9&UNO=S1", page("docs_erro.html"))
      .get("/habilus/myhabilus/dp.aspx?ID=P8&UNO=S1", page("detail_error.html"))
      .get("/habilus/myhabilus/i.aspx?ID=P%2F1&UNO=S2", page("parties_tree.html"))
      .get("/habilus/myhabilus/i.aspx?ID=P3&UNO=S3", page("parties_tree.html"))
      .get("/habilus/myhabilus/i.aspx?ID=P8&UNO=S1", html("<ul id='interv'></ul>"))
      .get("/habilus/myhabilus/i.aspx?ID=P9&UNO=S1", status(500))
      .get("/habilus/myhabilus/id.aspx?ID=L1", page("parties_detail_lawyer.html"))
      .get("/habilus/myhabilus/id.aspx?ID=L2", page("parties_detail_mailto.html"))
      .get("/habilus/myhabilus/id.aspx?ID=L3",
           html("<table><tr><td><img src='email.gif'></td><td>rui@ADVOGADOS.pt</td></tr>"
                "<tr><td><img src='email.gif'></td><td>outro@x.pt</td></tr></table>"))
      .get("/habilus/myhabilus/id.aspx?ID=P1", status(500))
      .get("/habilus/myhabilus/h.aspx?ID=P%2F1&UNO=S2", page("historico_p1.html"))
      .post("/habilus/myhabilus/h.aspx?ID=P%2F1&UNO=S2", {"btnPSeguinte.x=5"}, page("historico_p2.html"))
      .get("/habilus/myhabilus/h.aspx?ID=P9&UNO=S1", status(500))
      .get(std::string(popup_path) + "w50", page("docs_popup_a.html"))
      .post(std::string(popup_path) + "w50", {"__EVENTTARGET=lstAnexos&", "lstAnexos=a2"}, page("docs_popup_b.html"))
      .get(std::string(popup_path) + "w30", html("<a href='ActoProcessual.aspx?w=pdf30'>PDF</a>"))
      .get(std::string(popup_path) + "w20", page("docs_erro.html"))
      .get(std::string(acto_path) + "pdfA", pdf("%PDF-A"))
      .get(std::string(acto_path) + "pdfB", pdf("%PDF-B"))
      .get(std::string(acto_path) + "pdf30", pdf("%PDF-30"));
  return site;
}

}  // namespace runs
