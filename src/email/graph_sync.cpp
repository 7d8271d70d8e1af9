#include "email/graph_sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "email/oauth.hpp"
#include "email/rules.hpp"
#include "util/percent.hpp"

namespace email::graph {
namespace {

// Whole delta pages of this size or more, without a next link, go on by the backfill road.
constexpr std::size_t kBackfillThreshold = 5000;

std::string trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return "";
  std::size_t last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

std::string since_date(const std::optional<std::string>& sync_since) {
  return sync_since ? trimmed(*sync_since) : std::string();
}

// The pointer leads into `page`, which must outlive it. A page of another shape gives null, and
// the callers treat that as a page without items.
const util::Json* page_items(const util::Json& page) {
  if (!page.is_object()) return nullptr;
  auto value = page.find("value");
  return value != page.end() && value->is_array() ? &*value : nullptr;
}

std::optional<std::string> text_member(const util::Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Where a delta page's examination goes on (see kResumePrefix).
struct ResumePoint {
  std::size_t examined = 0;
  std::uint64_t digest = 0;  // of the ids of the items examined
  std::string url;
};

// FNV-1a over the ids of the first `count` items (an item without one counts as empty), so
// that a page read again is known to begin with the very items examined before.
std::uint64_t digest_of(const util::Json& items, std::size_t count) {
  std::uint64_t hash = 14695981039346656037ull;
  const auto add = [&hash](unsigned char byte) { hash = (hash ^ byte) * 1099511628211ull; };
  for (std::size_t k = 0; k < count && k < items.size(); ++k) {
    for (const char c : text_member(items[k], "id").value_or("")) add(static_cast<unsigned char>(c));
    add('\n');
  }
  return hash;
}

std::string resume_cursor(std::size_t examined, std::uint64_t digest, std::string_view url) {
  return fmt::format("{}{}:{:016x}:{}", kResumePrefix, examined, digest, url);
}

// The point a cursor names, or nothing when it is no resume cursor.
std::optional<ResumePoint> resume_point(std::string_view cursor) {
  if (!cursor.starts_with(kResumePrefix)) return std::nullopt;
  cursor.remove_prefix(kResumePrefix.size());
  const std::size_t count_end = cursor.find(':');
  if (count_end == std::string_view::npos) return std::nullopt;
  const std::size_t digest_end = cursor.find(':', count_end + 1);
  if (digest_end == std::string_view::npos) return std::nullopt;
  ResumePoint point;
  const char* const text = cursor.data();
  const auto counted = std::from_chars(text, text + count_end, point.examined);
  const auto hashed = std::from_chars(text + count_end + 1, text + digest_end, point.digest, 16);
  if (counted.ec != std::errc() || counted.ptr != text + count_end || hashed.ec != std::errc() ||
      hashed.ptr != text + digest_end)
    return std::nullopt;
  point.url = std::string(cursor.substr(digest_end + 1));
  return point;
}

// How many leading items of the page an earlier run examined: the count it left, when the
// page still begins with the items it examined. Otherwise the page changed meanwhile, and it
// is examined again from its start: what was stored before is stored again in place, and
// nothing new in front of the old place is passed over.
std::size_t examined_before(const util::Json& items, const ResumePoint& point) {
  if (point.examined > items.size() || digest_of(items, point.examined) != point.digest) return 0;
  return point.examined;
}

// Downloads one message as MIME and parses it.
// The caller awaits it: the references outlive the coroutine.
Task<FetchedMail> download(const std::string& access_token, const std::string& id, const GraphFolder& folder) {
  // A message is content, not a page: only the request time bounds it.
  auto raw = co_await graph_bytes(access_token, graph_base() + "/me/messages/" + id + "/$value", false);
  if (!raw) co_return std::unexpected(raw.error());
  // A message that cannot be read is kept by its raw bytes; it must not block the others.
  auto parsed = parse::parse_message(*raw);
  // The parser reads raw before the buffer is moved into the result. Moving the parsed value out
  // leaves the success flag of parsed as it was, so !parsed still holds the right answer.
  co_return FetchedMail{id,    folder.path, parsed ? std::move(*parsed) : parse::unreadable(), std::move(*raw),
                        false, !parsed};
}

// Every message id the page lists, whatever becomes of the item.
FolderCheck listed_on(const GraphFolder& folder, const util::Json* items) {
  FolderCheck check{folder.path, false, {}, false};
  if (items != nullptr)
    for (const util::Json& item : *items)
      if (auto id = text_member(item, "id")) check.listed.push_back(std::move(*id));
  return check;
}

// Hands one item to the sink and counts it.
std::expected<void, std::string> hand_over(const RunSink& sink, const FetchedMail& item, FolderSync& result) {
  ++result.collected;
  result.downloaded_bytes += item.raw.size();
  return sink.fetched(item);
}

}  // namespace

std::string initial_delta_url(std::string_view folder_id, const std::optional<std::string>& sync_since) {
  std::string url = graph_base() + "/me/mailFolders/" + std::string(folder_id) + "/messages/delta?$select=id,receivedDateTime";
  std::string since = since_date(sync_since);
  if (!since.empty()) url += "&$filter=" + util::percent::encode_component("receivedDateTime ge " + since + "T00:00:00Z");
  return url;
}

// The blanks of the filter are encoded here, while the one in $orderby is left for https_request
// to encode. The order must stay newest first: backfill stops at the first message that is too
// old.
std::string backfill_url(std::string_view folder_id, std::string_view received_before,
                         const std::optional<std::string>& sync_since, std::size_t page_size) {
  std::string filter = "receivedDateTime lt " + std::string(received_before);
  std::string since = since_date(sync_since);
  if (!since.empty()) filter += " and receivedDateTime ge " + since + "T00:00:00Z";
  return fmt::format("{}/me/mailFolders/{}/messages?$orderby=receivedDateTime desc&$top={}&$filter={}", graph_base(),
                     folder_id, page_size, util::percent::encode_component(filter));
}

Task<FolderSync> sync_folder(EmailSecret secret, GraphFolder folder, std::optional<std::string> sync_since,
                             std::optional<std::string> cursor, std::size_t limit, const RunSink& sink) {
  auto access = access_of(secret);
  if (!access) co_return std::unexpected(access.error());
  std::string url = cursor ? *cursor : initial_delta_url(folder.id, sync_since);
  std::optional<ResumePoint> resumed = resume_point(url);
  if (resumed) url = resumed->url;
  // A folder's first delta page, read again, is a new pass over everything the folder holds:
  // what was stored from the pass before and is not listed again is gone, as after a restart.
  bool restarted = resumed && url == initial_delta_url(folder.id, sync_since);
  auto page = co_await graph_get_page(*access, url);
  // A stored delta or next link that has expired answers 410 Gone: the folder starts over.
  if (!page && cursor && page.error().status == 410) {
    url = initial_delta_url(folder.id, sync_since);
    resumed.reset();
    page = co_await graph_get_page(*access, url);
    restarted = true;
  }
  if (!page) co_return std::unexpected(std::move(page.error().message));
  const util::Json* items = page_items(*page);
  const std::optional<std::string> next_link = text_member(*page, "@odata.nextLink");
  const std::optional<std::string> delta_link = text_member(*page, "@odata.deltaLink");
  const std::string since = sync_since.value_or("");

  FolderSync result;
  result.check = listed_on(folder, items);
  result.check.restarted = restarted;
  if (auto taken = sink.page(result.check); !taken) co_return std::unexpected(std::move(taken.error()));
  std::optional<std::string> oldest;
  const std::size_t skipped = items != nullptr && resumed ? examined_before(*items, *resumed) : 0;
  std::size_t examined = 0;
  if (items != nullptr) {
    for (std::size_t k = skipped; k < items->size() && examined < limit; ++k) {
      const util::Json& item = (*items)[k];
      ++examined;
      const std::optional<std::string> id = text_member(item, "id");
      if (item.is_object() && item.contains("@removed")) {
        if (id)
          if (auto taken = hand_over(sink, FetchedMail{*id, folder.path, {}, {}, true}, result); !taken)
            co_return std::unexpected(std::move(taken.error()));
        continue;
      }
      if (!id) continue;
      if (const std::optional<std::string> received = text_member(item, "receivedDateTime")) {
        bool in_range =
            !sync_since || received->size() < 10 || rules::received_on_or_after(*received, since);
        if (!in_range) continue;
        if (!oldest || *received < *oldest) oldest = *received;
      }
      auto mail = co_await download(*access, *id, folder);
      if (!mail) co_return std::unexpected(mail.error());
      if (auto taken = hand_over(sink, *mail, result); !taken) co_return std::unexpected(std::move(taken.error()));
    }
  }

  const bool to_backfill = items != nullptr && items->size() >= kBackfillThreshold && oldest;
  const std::size_t done = skipped + examined;
  const std::string resume_here = resume_cursor(done, items != nullptr ? digest_of(*items, done) : 0, url);
  if (items != nullptr && done < items->size() && (next_link || !to_backfill)) {
    result.cursor = resume_here;  // the limit ended the page early: the next run goes on from here
  } else if (next_link) {
    result.cursor = next_link;
  } else if (to_backfill) {
    result.cursor = std::string(kBackfillPrefix) + *oldest;
  } else if (delta_link) {
    result.cursor = delta_link;
    result.check.complete = true;
  } else if (resumed) {
    result.cursor = resume_here;  // a finished page without links: the next run passes over it
  }
  co_return result;
}

Task<FolderSync> backfill(EmailSecret secret, GraphFolder folder, std::string before_cursor,
                          std::optional<std::string> sync_since, std::size_t limit, const RunSink& sink) {
  auto access = access_of(secret);
  if (!access) co_return std::unexpected(access.error());
  std::string_view before = before_cursor;
  while (before.starts_with(kBackfillPrefix)) before.remove_prefix(kBackfillPrefix.size());
  auto page = co_await graph_get(*access, backfill_url(folder.id, before, sync_since, limit));
  if (!page) co_return std::unexpected(page.error());
  const util::Json* items = page_items(*page);
  const std::string since = sync_since.value_or("");

  FolderSync result;
  result.check = listed_on(folder, items);
  if (auto taken = sink.page(result.check); !taken) co_return std::unexpected(std::move(taken.error()));
  std::optional<std::string> last;
  bool stopped = false;
  if (items != nullptr) {
    for (const util::Json& item : *items) {
      const std::optional<std::string> id = text_member(item, "id");
      if (!id) continue;
      if (const std::optional<std::string> received = text_member(item, "receivedDateTime")) {
        if (sync_since && !rules::received_on_or_after(*received, since)) {
          stopped = true;
          break;
        }
        last = *received;
      }
      auto mail = co_await download(*access, *id, folder);
      if (!mail) co_return std::unexpected(mail.error());
      if (auto taken = hand_over(sink, *mail, result); !taken) co_return std::unexpected(std::move(taken.error()));
    }
  }
  const std::size_t count = items != nullptr ? items->size() : 0;
  if (stopped || count < limit || !last) result.cursor = std::string();
  else result.cursor = std::string(kBackfillPrefix) + *last;
  co_return result;
}

asio::awaitable<std::expected<StreamedRun, RunFailure>> sync_folders_streamed(
    EmailSecret secret, std::optional<std::string> sync_since, std::vector<std::string> chosen,
    std::vector<StoredCursor> cursors, std::size_t budget, const RunSink& sink) {
  auto fail = [](std::string message) { return std::unexpected(RunFailure{std::move(message)}); };
  if (!std::holds_alternative<secrets::Graph>(secret)) co_return fail(std::string(kNotGraph));
  auto fresh = ensure_fresh(secret);
  if (!fresh) co_return fail(fresh.error());
  auto access = access_of(*fresh);
  if (!access) co_return fail(access.error());
  auto folders = co_await list_folders(*access);
  if (!folders) co_return fail(folders.error());

  // A failure that comes from the sink is told apart from one of Graph's.
  bool in_sink = false;
  const RunSink tracked{[&](const FolderCheck& check) {
                          auto taken = sink.page(check);
                          in_sink = !taken;
                          return taken;
                        },
                        [&](const FetchedMail& item) {
                          auto taken = sink.fetched(item);
                          in_sink = !taken;
                          return taken;
                        }};
  StreamedRun result{*fresh, {}, {}, 0};
  std::size_t collected = 0;
  for (const GraphFolder& folder : *folders) {
    if (std::find(chosen.begin(), chosen.end(), folder.id) == chosen.end()) continue;
    if (collected >= budget) continue;
    const std::size_t limit = budget - collected;
    std::optional<std::string> cursor;
    for (const StoredCursor& stored : cursors) {
      if (stored.first == folder.id) {
        cursor = stored.second;
        break;
      }
    }
    std::expected<FolderSync, std::string> synced;
    if (cursor && cursor->starts_with(kBackfillPrefix))
      synced = co_await backfill(*fresh, folder, *cursor, sync_since, limit, tracked);
    else
      synced = co_await sync_folder(*fresh, folder, sync_since, cursor, limit, tracked);
    if (!synced) {
      if (in_sink) co_return std::unexpected(RunFailure{std::move(synced.error()), true, *fresh});
      co_return fail(std::move(synced.error()));
    }
    collected += synced->collected;
    result.downloaded_bytes += synced->downloaded_bytes;
    if (synced->cursor) result.cursors.push_back({folder.id, std::move(*synced->cursor)});
    result.checks.push_back(std::move(synced->check));
  }
  co_return result;
}

Task<SyncResult> sync_folders(EmailSecret secret, std::optional<std::string> sync_since,
                              std::vector<std::string> chosen, std::vector<StoredCursor> cursors, std::size_t budget) {
  std::vector<FetchedMail> items;
  const RunSink collect{[](const FolderCheck&) { return std::expected<void, std::string>{}; },
                        [&](const FetchedMail& item) {
                          items.push_back(item);
                          return std::expected<void, std::string>{};
                        }};
  auto run = co_await sync_folders_streamed(std::move(secret), std::move(sync_since), std::move(chosen),
                                            std::move(cursors), budget, collect);
  if (!run) co_return std::unexpected(std::move(run.error().message));
  co_return SyncResult{std::move(items), std::move(run->secret), std::move(run->cursors), std::move(run->checks)};
}

}  // namespace email::graph
