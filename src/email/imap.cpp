#include "email/imap.hpp"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <libetpan/libetpan.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "email/rules.hpp"
#include "platform/limits.hpp"
#include "platform/trust_roots.hpp"
#include "util/ascii.hpp"

namespace email::imap {

// The trust anchors as GnuTLS holds them: parsing the PEM of the compiled-in roots costs more
// CPU than the rest of a small run, so the credentials are made once for each set of roots and
// shared, read-only, by every session that verifies against the same set.
struct Roots {
  std::string pem;
  gnutls_certificate_credentials_t credentials = nullptr;
  Roots() = default;
  Roots(const Roots&) = delete;
  Roots& operator=(const Roots&) = delete;
  ~Roots() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }
};

// libetpan speaks IMAP; the socket and TLS are ours, handed to it as a stream driver, so that
// the server is verified against our roots before the first IMAP byte is read. The socket is
// non-blocking: every wait for the server is a poll bounded by the limits of the command in
// progress (see Bounds).
struct Connection::Impl {
  using Clock = std::chrono::steady_clock;

  int fd = -1;
  std::shared_ptr<const Roots> roots;  // the session's trust anchors; outlive `tls`
  gnutls_session_t tls = nullptr;
  std::string stream_error;  // the last read or write failure, for the error text
  mailimap* imap = nullptr;  // owns the stream once connected

  // The command in progress: it ends by `deadline`, and fails when fewer than the stall
  // bytes of `received` arrived in a stall window.
  Clock::time_point deadline;
  platform::limits::StallWatch watch{platform::limits::current().stall, platform::limits::current().stall_bytes};
  // Counts raw bytes from the socket, not decrypted ones, and keeps running across commands;
  // begin_command gives the watch the current count as its starting point.
  std::uint64_t received = 0;

  ~Impl() {
    if (imap) {
      // mailimap_free would send LOGOUT on a live stream and wait for its answer: a dropped
      // connection is closed without one.
      if (imap->imap_stream) {
        mailstream_close(imap->imap_stream);
        imap->imap_stream = nullptr;
      }
      mailimap_free(imap);
    }
    if (tls) gnutls_deinit(tls);
    roots.reset();
    if (fd >= 0) ::close(fd);
  }
};

namespace {

using Impl = Connection::Impl;

bool is_ip_address(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string connect_timeout() {
  return fmt::format("IMAP connection timed out: connecting and the TLS handshake took longer than {} (connect limit)",
                     platform::limits::duration_text(platform::limits::current().connect));
}

std::string stall_timeout() {
  const auto& limits = platform::limits::current();
  return fmt::format("IMAP server sent less than {} in {} (stall limit)",
                     platform::limits::size_text(limits.stall_bytes), platform::limits::duration_text(limits.stall));
}

std::string request_timeout() {
  return fmt::format("IMAP command took longer than {} (request limit)",
                     platform::limits::duration_text(platform::limits::current().request));
}

// Starts the limits of one command (a greeting, LOGIN, LIST, SELECT, SEARCH, FETCH, LOGOUT).
void begin_command(Impl& c) {
  const auto now = Impl::Clock::now();
  c.deadline = now + platform::limits::current().request;
  c.watch.start(now, c.received);
  // An error left from an earlier command would otherwise be reported by client_error as this
  // one's.
  c.stream_error.clear();
}

enum class Wait { ready, deadline };

// Waits until the socket is ready for `events`, within `deadline`. A failed poll counts as
// ready: the next socket call reports it.
Wait wait_ready(int fd, short events, Impl::Clock::time_point deadline) {
  for (;;) {
    const auto now = Impl::Clock::now();
    if (now >= deadline) return Wait::deadline;
    // Rounded up, since poll counts whole milliseconds: 0.4 ms left would otherwise become 0 and
    // the loop would spin until the deadline.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd p{fd, events, 0};
    // The cap of 60 seconds keeps the count within an int; a timeout or an interrupting signal
    // just goes round the loop and looks at the clock again.
    const int rc = ::poll(&p, 1, int(std::min<std::int64_t>(wait.count(), 60'000)));
    if (rc > 0 || (rc < 0 && errno != EINTR)) return Wait::ready;
  }
}

// Waits for the socket within the command in progress: its deadline, and the stall watch,
// looked at as often as its granularity asks.
bool wait_for_command(Impl& c, short events) {
  for (;;) {
    const auto now = Impl::Clock::now();
    if (!c.watch.update(now, c.received)) {
      c.stream_error = stall_timeout();
      return false;
    }
    if (now >= c.deadline) {
      c.stream_error = request_timeout();
      return false;
    }
    // A slice that runs out is no failure; it only brings control back to the two checks above.
    // The slice never reaches past the command's deadline.
    if (wait_ready(c.fd, events, std::min(c.deadline, now + c.watch.granularity())) == Wait::ready) return true;
  }
}

// The stream driver over the TLS session.
Impl* impl_of(mailstream_low* low) { return static_cast<Impl*>(low->data); }

// A connection that ended under us (closed, reset, or without the TLS close) is named in our
// words; any other TLS failure in the library's.
bool is_cut(ssize_t code) {
  return code == GNUTLS_E_PREMATURE_TERMINATION || code == GNUTLS_E_PULL_ERROR || code == GNUTLS_E_PUSH_ERROR ||
         code == GNUTLS_E_SESSION_EOF;
}

std::string tls_error(ssize_t code) { return is_cut(code) ? std::string(kConnectionCut) : gnutls_strerror(int(code)); }

ssize_t tls_read(mailstream_low* low, void* buffer, size_t size) {
  Impl* c = impl_of(low);
  for (;;) {
    if (gnutls_record_check_pending(c->tls) == 0 && !wait_for_command(*c, POLLIN)) return -1;
    ssize_t n = gnutls_record_recv(c->tls, buffer, size);
    if (n == 0) c->stream_error = kConnectionCut;  // the server closed it
    if (n >= 0) return n;
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    c->stream_error = tls_error(n);
    return -1;
  }
}

ssize_t tls_write(mailstream_low* low, const void* buffer, size_t size) {
  Impl* c = impl_of(low);
  for (;;) {
    ssize_t n = gnutls_record_send(c->tls, buffer, size);
    if (n >= 0) return n;
    // GnuTLS wants the same call repeated once the socket can take more.
    if ((n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) && wait_for_command(*c, POLLOUT)) continue;
    if (n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED) c->stream_error = tls_error(n);
    return -1;
  }
}

// The socket and session belong to Impl, which outlives the stream.
int tls_close(mailstream_low*) { return 0; }
int tls_get_fd(mailstream_low* low) { return impl_of(low)->fd; }
// mailstream_low_free hands the low stream (malloc'd by mailstream_low_new) to us to free.
void tls_free(mailstream_low* low) { std::free(low); }
void tls_cancel(mailstream_low*) {}

mailstream_low_driver tls_driver = {
    .mailstream_read = tls_read,
    .mailstream_write = tls_write,
    .mailstream_close = tls_close,
    .mailstream_get_fd = tls_get_fd,
    .mailstream_free = tls_free,
    .mailstream_cancel = tls_cancel,
    .mailstream_get_cancel = nullptr,
    .mailstream_get_certificate_chain = nullptr,
    .mailstream_setup_idle = nullptr,
    .mailstream_unsetup_idle = nullptr,
    .mailstream_interrupt_idle = nullptr,
};

// The text of a failed libetpan call: the stream's own failure, else the server's response
// text, else the client's code.
std::string client_error(Impl& c, int code) {
  if (code == MAILIMAP_ERROR_STREAM) return c.stream_error.empty() ? std::string(kConnectionCut) : c.stream_error;
  if (code == MAILIMAP_ERROR_PARSE) return "IMAP response could not be parsed";
  if (code == MAILIMAP_ERROR_MEMORY) return "out of memory";
  if (c.imap && c.imap->imap_response && *c.imap->imap_response) return c.imap->imap_response;
  return fmt::format("IMAP command failed (code {})", code);
}

struct FreeAddresses {
  void operator()(addrinfo* found) const { freeaddrinfo(found); }
};
using Addresses = std::unique_ptr<addrinfo, FreeAddresses>;

// The addresses of `host`, found by `deadline`. The system resolver keeps no limit of ours, so
// a name is looked up on a thread of its own; a lookup that outlives the wait ends there and
// frees what it found.
Result<Addresses> look_up(const std::string& host, std::uint16_t port, Impl::Clock::time_point deadline) {
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<int> rc;
    Addresses found;
  };
  // Held by both the waiting caller and the lookup thread, so a thread that finishes late still
  // writes into live memory, and whichever lets go last frees the addresses.
  auto lookup = std::make_shared<Lookup>();
  const bool numeric = is_ip_address(host);
  // Captures copies, because the thread may outlive this call and the caller's strings.
  auto resolve = [lookup, host, service = std::to_string(port), numeric] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (numeric) hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    const std::lock_guard lock(lookup->mutex);
    lookup->rc = rc;
    lookup->found.reset(found);
    lookup->done.notify_one();
  };
  // An address literal is parsed, never looked up: no thread is needed for it.
  if (numeric)
    resolve();
  else
    std::thread(resolve).detach();
  // Taken only after resolve() has returned in the numeric case, since resolve locks the same
  // mutex. The predicate below sees a result that came before the wait began.
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->rc.has_value(); }))
    return std::unexpected(connect_timeout());
  const int rc = *lookup->rc;
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY || (rc == 0 && !lookup->found))
    return std::unexpected(std::string(kNoAddress));
  if (rc != 0) return std::unexpected(fmt::format("failed to lookup address information: {}", gai_strerror(rc)));
  return std::move(lookup->found);
}

// A non-blocking socket connected to the first address that accepts by `deadline`.
Result<int> open_socket(const std::string& host, std::uint16_t port, Impl::Clock::time_point deadline) {
  auto addresses = look_up(host, port, deadline);
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  std::string last_error(kNoAddress);
  int fd = -1;
  for (addrinfo* a = addresses->get(); a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    int error = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    // A non-blocking connect reports its outcome later: the socket becomes writable, and SO_ERROR
    // then holds 0 or the reason it failed.
    if (error == EINPROGRESS) {
      // The deadline covers all addresses together, so running out of time ends the search instead
      // of moving to the next address.
      if (wait_ready(fd, POLLOUT, deadline) != Wait::ready) {
        ::close(fd);
        return std::unexpected(connect_timeout());
      }
      socklen_t length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    }
    if (error == 0) break;
    last_error = std::strerror(error);
    ::close(fd);
    // Reset so that after the last address a failure is told from success; the error returned is
    // that of the last address tried.
    fd = -1;
  }
  if (fd < 0) return std::unexpected(last_error);
  return fd;
}

// GnuTLS moves the socket's bytes through these two, so that every byte that arrives counts
// for the stall window (a TLS record is decrypted only once all of it is here), and a server
// that has gone away cannot end the process with SIGPIPE.
ssize_t pull_counted(gnutls_transport_ptr_t connection, void* data, size_t size) {
  Impl& c = *static_cast<Impl*>(connection);
  const ssize_t n = ::recv(c.fd, data, size, 0);
  if (n > 0) c.received += std::uint64_t(n);
  return n;
}

ssize_t push_without_sigpipe(gnutls_transport_ptr_t connection, const void* data, size_t size) {
  return ::send(static_cast<Impl*>(connection)->fd, data, size, MSG_NOSIGNAL);
}

// The credentials for the roots in force now: the last ones made when the roots are the same
// text, else new ones (which replace them for later sessions).
Result<std::shared_ptr<const Roots>> current_roots() {
  static std::mutex mutex;
  static std::shared_ptr<const Roots> last;
  auto pem = platform::trust_roots::pem();
  if (!pem) return std::unexpected(std::move(pem.error()));
  {
    const std::lock_guard lock(mutex);
    if (last && last->pem == *pem) return last;
  }
  auto made = std::make_shared<Roots>();
  made->pem = std::move(*pem);
  int rc = gnutls_certificate_allocate_credentials(&made->credentials);
  if (rc < 0) return std::unexpected(std::string(gnutls_strerror(rc)));
  gnutls_datum_t text{reinterpret_cast<unsigned char*>(made->pem.data()), static_cast<unsigned>(made->pem.size())};
  rc = gnutls_certificate_set_x509_trust_mem(made->credentials, &text, GNUTLS_X509_FMT_PEM);
  if (rc < 0) return std::unexpected(std::string(gnutls_strerror(rc)));
  const std::lock_guard lock(mutex);
  last = made;
  return made;
}

Result<void> start_tls(Impl& c, const std::string& host, Impl::Clock::time_point deadline) {
  const bool ip = is_ip_address(host);
  if (!ip && !valid_dns_name(host)) return std::unexpected(std::string(kInvalidDnsName));
  auto roots = current_roots();
  if (!roots) return std::unexpected(std::move(roots.error()));
  c.roots = std::move(*roots);
  int rc = 0;
  if ((rc = gnutls_init(&c.tls, GNUTLS_CLIENT)) < 0 || (rc = gnutls_set_default_priority(c.tls)) < 0 ||
      (rc = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, c.roots->credentials)) < 0)
    return std::unexpected(std::string(gnutls_strerror(rc)));
  // Server name indication carries DNS names only; the certificate is checked either way.
  if (!ip && (rc = gnutls_server_name_set(c.tls, GNUTLS_NAME_DNS, host.data(), host.size())) < 0)
    return std::unexpected(std::string(gnutls_strerror(rc)));
  gnutls_session_set_verify_cert(c.tls, host.c_str(), 0);
  gnutls_transport_set_ptr(c.tls, &c);
  gnutls_transport_set_pull_function(c.tls, pull_counted);
  gnutls_transport_set_push_function(c.tls, push_without_sigpipe);
  for (;;) {
    rc = gnutls_handshake(c.tls);
    if (rc >= 0 || gnutls_error_is_fatal(rc) != 0) break;
    if (rc != GNUTLS_E_AGAIN) continue;
    const short direction = gnutls_record_get_direction(c.tls) == 1 ? POLLOUT : POLLIN;
    if (wait_ready(c.fd, direction, deadline) != Wait::ready) return std::unexpected(connect_timeout());
  }
  if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    gnutls_datum_t text{};
    const unsigned status = gnutls_session_get_verify_cert_status(c.tls);
    std::string message = "certificate verification failed";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
      message += ": ";
      message.append(reinterpret_cast<const char*>(text.data), text.size);
      gnutls_free(text.data);
    }
    return std::unexpected(message);
  }
  if (rc < 0) return std::unexpected(std::string(gnutls_strerror(rc)));
  return {};
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Turns libetpan's parsed flags back into texts with a leading backslash, so that
// classify_attributes compares one form. An extension flag Junk comes out as \Junk.
std::vector<std::string> attributes_of(const mailimap_mailbox_list* mailbox) {
  std::vector<std::string> out;
  const mailimap_mbx_list_flags* flags = mailbox->mb_flag;
  if (!flags) return out;
  if (flags->mbf_type == MAILIMAP_MBX_LIST_FLAGS_SFLAG) {
    switch (flags->mbf_sflag) {
      case MAILIMAP_MBX_LIST_SFLAG_NOSELECT: out.emplace_back("\\Noselect"); break;
      case MAILIMAP_MBX_LIST_SFLAG_MARKED: out.emplace_back("\\Marked"); break;
      case MAILIMAP_MBX_LIST_SFLAG_UNMARKED: out.emplace_back("\\Unmarked"); break;
      default: break;
    }
  }
  for (clistiter* it = clist_begin(flags->mbf_oflags); it; it = clist_next(it)) {
    auto* flag = static_cast<mailimap_mbx_list_oflag*>(clist_content(it));
    if (flag->of_type == MAILIMAP_MBX_LIST_OFLAG_NOINFERIORS)
      out.emplace_back("\\Noinferiors");
    else if (flag->of_type == MAILIMAP_MBX_LIST_OFLAG_FLAG_EXT && flag->of_flag_ext)
      out.emplace_back(std::string("\\") + flag->of_flag_ext);
  }
  return out;
}

mailimap_search_key* search_key(const std::optional<std::string>& since) {
  auto day = rules::normalize_sync_since(since);
  if (!day || !*day) return mailimap_search_key_new_all();
  auto date = rules::parse_iso_date(**day);
  return mailimap_search_key_new_since(mailimap_date_new(int(date->day), int(date->month), int(date->year)));
}

Result<std::vector<std::uint32_t>> uid_search(Impl& c, const std::optional<std::string>& since) {
  // Refuses a start date that can't be used before anything is sent; search_key would answer a
  // failed normalisation with ALL and so ask for the entire folder.
  if (auto criteria = rules::imap_search_criteria(since); !criteria) return std::unexpected(criteria.error());
  mailimap_search_key* key = search_key(since);
  clist* found = nullptr;
  begin_command(c);
  int rc = mailimap_uid_search(c.imap, nullptr, key, &found);
  // Freed before the result is looked at, so success and failure both release it; freeing the key
  // frees the date inside it.
  mailimap_search_key_free(key);
  if (rc != MAILIMAP_NO_ERROR) return std::unexpected(client_error(c, rc));
  std::vector<std::uint32_t> uids;
  for (clistiter* it = clist_begin(found); it; it = clist_next(it))
    uids.push_back(*static_cast<std::uint32_t*>(clist_content(it)));
  mailimap_search_result_free(found);
  return uids;
}

// One FETCH response: its UID, its announced size and its body, when it carries them.
struct Fetched {
  std::optional<std::uint32_t> uid;
  std::optional<std::uint64_t> size_announced;
  // Points into libetpan's response and is valid only until the response list is freed, so
  // uid_fetch copies the bytes first.
  const char* body = nullptr;
  size_t size = 0;
};

Fetched read_fetch_response(const mailimap_msg_att* att) {
  Fetched out;
  for (clistiter* it = clist_begin(att->att_list); it; it = clist_next(it)) {
    auto* item = static_cast<mailimap_msg_att_item*>(clist_content(it));
    if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC) continue;
    const mailimap_msg_att_static* s = item->att_data.att_static;
    if (s->att_type == MAILIMAP_MSG_ATT_UID) out.uid = s->att_data.att_uid;
    if (s->att_type == MAILIMAP_MSG_ATT_RFC822_SIZE) out.size_announced = s->att_data.att_rfc822_size;
    if (s->att_type == MAILIMAP_MSG_ATT_BODY_SECTION && s->att_data.att_body_section->sec_body_part) {
      out.body = s->att_data.att_body_section->sec_body_part;
      out.size = s->att_data.att_body_section->sec_length;
    }
  }
  return out;
}

// The responses of one UID FETCH, freed with it.
struct Responses {
  clist* list = nullptr;
  Responses() = default;
  Responses(const Responses&) = delete;
  Responses& operator=(const Responses&) = delete;
  ~Responses() {
    if (list) mailimap_fetch_list_free(list);
  }
};

Result<void> uid_fetch(Impl& c, const std::vector<std::uint32_t>& uids, mailimap_fetch_att* att, Responses& out) {
  mailimap_set* set = mailimap_set_new_empty();
  for (std::uint32_t uid : uids) mailimap_set_add_single(set, uid);
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att(att);
  begin_command(c);
  int rc = mailimap_uid_fetch(c.imap, set, type, &out.list);
  mailimap_fetch_type_free(type);
  mailimap_set_free(set);
  if (rc != MAILIMAP_NO_ERROR) return std::unexpected(client_error(c, rc));
  return {};
}

// The sizes the server announces for the UIDs (RFC822.SIZE), before any body is asked for.
Result<std::vector<std::pair<std::uint32_t, std::uint64_t>>> announced_sizes(Impl& c,
                                                                            const std::vector<std::uint32_t>& uids) {
  Responses responses;
  if (auto done = uid_fetch(c, uids, mailimap_fetch_att_new_rfc822_size(), responses); !done)
    return std::unexpected(std::move(done.error()));
  std::vector<std::pair<std::uint32_t, std::uint64_t>> sizes;
  for (clistiter* it = clist_begin(responses.list); it; it = clist_next(it)) {
    Fetched f = read_fetch_response(static_cast<mailimap_msg_att*>(clist_content(it)));
    if (f.uid && f.size_announced) sizes.emplace_back(*f.uid, *f.size_announced);
  }
  return sizes;
}

// Downloads one folder's taken UIDs batch by batch and hands each message to `deliver`;
// a batch's responses are freed before the next is asked for. Gives the bytes downloaded.
std::expected<std::size_t, RunFailure> download(Impl& c, std::string_view folder,
                                                const std::vector<std::uint32_t>& uids,
                                                const std::function<Result<void>(const Downloaded&)>& deliver) {
  auto sizes = announced_sizes(c, uids);
  if (!sizes) return std::unexpected(RunFailure{std::move(sizes.error())});
  std::size_t downloaded = 0;
  for (const auto& batch : batches(uids, *sizes, kBatchBytes)) {
    Responses responses;
    if (auto done = uid_fetch(c, batch, mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr)),
                              responses);
        !done)
      return std::unexpected(RunFailure{std::move(done.error())});
    for (clistiter* it = clist_begin(responses.list); it; it = clist_next(it)) {
      auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
      Fetched f = read_fetch_response(att);
      if (!f.uid || !f.body) continue;
      const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(f.body), f.size);
      downloaded += f.size;
      // A message that cannot be read is kept by its raw bytes; it must not block the others.
      auto parsed = parse::parse_message(raw);
      const parse::ParsedMessage message = parsed ? std::move(*parsed) : parse::unreadable();
      const std::string uid = std::to_string(*f.uid);
      if (auto done = deliver(Downloaded{uid, folder, message, raw, !parsed}); !done)
        return std::unexpected(RunFailure{std::move(done.error()), true});
    }
  }
  return downloaded;
}

// One folder: SELECT, SEARCH, the UIDs taken within the budget, the sink's `searched`, then
// the download. Gives the folder's new state, its search and the number of messages handed on.
struct FolderOutcome {
  cache::FolderState state;
  std::vector<std::uint32_t> found;
  std::size_t delivered = 0;
  std::size_t downloaded_bytes = 0;
};

std::expected<FolderOutcome, RunFailure> sync_one(Impl& c, std::string_view folder,
                                                  const std::optional<std::string>& since,
                                                  const std::optional<cache::FolderState>& stored, std::size_t budget,
                                                  const RunSink& sink, const std::vector<std::uint32_t>* held) {
  const std::string name(folder);
  begin_command(c);
  int rc = mailimap_select(c.imap, name.c_str());
  if (rc != MAILIMAP_NO_ERROR) return std::unexpected(RunFailure{client_error(c, rc)});
  const std::int64_t validity = c.imap->imap_selection_info ? c.imap->imap_selection_info->sel_uidvalidity : 0;
  cache::FolderState state = start_state(stored, validity);
  // What the cache holds was stored under the old UIDVALIDITY when it changed: none of it counts.
  static const std::vector<std::uint32_t> none;
  if (held && !(stored && stored->uid_validity && *stored->uid_validity == validity)) held = &none;

  auto found = uid_search(c, since);
  if (!found) return std::unexpected(RunFailure{std::move(found.error())});
  std::ranges::sort(*found);
  const std::vector<std::uint32_t> taken = take_uids(*found, state, std::max<std::size_t>(budget, 1), held);
  FolderOutcome out{advance(std::move(state), taken), std::move(*found)};
  if (sink.searched)
    if (auto done = sink.searched(folder, out.state, out.found); !done)
      return std::unexpected(RunFailure{std::move(done.error()), true});
  if (taken.empty()) return out;
  auto downloaded = download(c, folder, taken, [&](const Downloaded& message) -> Result<void> {
    ++out.delivered;
    return sink.fetched ? sink.fetched(message) : Result<void>();
  });
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));
  out.downloaded_bytes = *downloaded;
  return out;
}

// A sink that keeps everything it is handed.
RunSink collecting(std::vector<FetchedMail>& messages) {
  return RunSink{nullptr, [&messages](const Downloaded& m) -> Result<void> {
                   messages.push_back(FetchedMail{std::string(m.uid), std::string(m.folder), m.parsed,
                                                  cache::Bytes(m.raw.begin(), m.raw.end()), m.unreadable});
                   return {};
                 }};
}

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to destroy it.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<void> Connection::logout() {
  begin_command(*impl_);
  int rc = mailimap_logout(impl_->imap);
  Result<void> outcome;
  if (rc != MAILIMAP_NO_ERROR) outcome = std::unexpected(client_error(*impl_, rc));
  // Closes the connection whether LOGOUT worked or not, after the error text has been built from
  // it. The Connection holds nothing from here on and must not be used again.
  impl_.reset();
  return outcome;
}

// Splits at the last colon: "mail:1143" gives mail and 1143. When the part after it isn't a port
// number, as in "mail:x" or "mail:", the entire text is kept as the host with the default port.
std::pair<std::string, std::uint16_t> split_host(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return {std::string(address), kDefaultPort};
  std::string_view tail = address.substr(colon + 1);
  if (tail.starts_with('+')) tail.remove_prefix(1);
  if (tail.empty() || !std::ranges::all_of(tail, [](char c) { return c >= '0' && c <= '9'; }))
    return {std::string(address), kDefaultPort};
  std::uint32_t port = 0;
  for (char c : tail) {
    port = port * 10 + std::uint32_t(c - '0');
    // Checked after each digit, so port can't overflow however long the tail is: for 70000 the
    // loop leaves at the fifth digit.
    if (port > 65535) return {std::string(address), kDefaultPort};
  }
  return {std::string(address.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

// Accepts labels of 1 to 63 letters, digits, hyphens and underscores, without a hyphen at either
// end, and at most 253 characters in all. One closing dot is allowed and not counted.
bool valid_dns_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  bool all_numeric_last = true;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // Set anew for each label, so that after the loop it speaks of the last one: "mail.1" is
    // refused, "mail.x1" passes.
    all_numeric_last = true;
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !letter && c != '-' && c != '_') return false;
      if (!digit) all_numeric_last = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A name whose last label is all digits would read as an IP address.
  return !all_numeric_last;
}

MailboxAttributes classify_attributes(const std::vector<std::string>& attributes) {
  MailboxAttributes out;
  for (const auto& a : attributes) {
    if (util::equal_ascii_fold(a, "\\Noselect")) out.noselect = true;
    if (util::equal_ascii_fold(a, "\\Junk") || util::equal_ascii_fold(a, "\\Spam")) out.junk = true;
    if (util::equal_ascii_fold(a, "\\Trash")) out.trash = true;
  }
  return out;
}

// UIDs have meaning only under the UIDVALIDITY they were given with. If the value changed, or none
// was stored, the folder begins again with highest_uid 0 and no backfill mark, and take_uids
// accepts each UID found.
cache::FolderState start_state(const std::optional<cache::FolderState>& stored, std::int64_t validity) {
  if (stored && stored->uid_validity && *stored->uid_validity == validity) return *stored;
  return cache::FolderState{validity, 0, std::nullopt, std::nullopt};
}

std::vector<std::uint32_t> take_uids(std::vector<std::uint32_t> found, const cache::FolderState& state,
                                     std::size_t budget, const std::vector<std::uint32_t>* held) {
  std::ranges::sort(found, std::greater<>());
  const auto repeated = std::ranges::unique(found);
  found.erase(repeated.begin(), repeated.end());
  std::vector<std::uint32_t> taken;
  for (std::uint32_t uid : found) {
    if (taken.size() >= budget) break;
    const bool owed = held ? !std::ranges::binary_search(*held, uid)
                           : uid > state.highest_uid || !state.backfill_uid || uid < *state.backfill_uid;
    if (owed) taken.push_back(uid);
  }
  return taken;
}

// Moves the marks outward around what was taken: 12, 11 and 7 turn highest_uid 10 and backfill_uid
// 8 into 12 and 7. An empty list is read as nothing older being left, and the mark 0 closes the
// backfill, so the caller must not pass one that is empty for lack of budget.
cache::FolderState advance(cache::FolderState state, const std::vector<std::uint32_t>& taken) {
  if (taken.empty()) {
    state.backfill_uid = 0;
    return state;
  }
  const auto [low, high] = std::ranges::minmax(taken);
  state.highest_uid = std::max<std::int64_t>(state.highest_uid, high);
  state.backfill_uid = state.backfill_uid ? std::min<std::int64_t>(*state.backfill_uid, low) : low;
  return state;
}

Result<Connection> connect(std::string_view host, std::string_view username, std::string_view password) {
  auto [name, port] = split_host(host);
  auto impl = std::make_unique<Impl>();
  // Taken once, so that lookup, TCP connect and TLS handshake share a single connect limit instead
  // of getting one each.
  const auto connect_deadline = Impl::Clock::now() + platform::limits::current().connect;
  auto fd = open_socket(name, port, connect_deadline);
  if (!fd) return std::unexpected(std::move(fd.error()));
  impl->fd = *fd;
  if (auto tls = start_tls(*impl, name, connect_deadline); !tls) return std::unexpected(std::move(tls.error()));

  mailstream_low* low = mailstream_low_new(impl.get(), &tls_driver);
  mailstream* stream = low ? mailstream_new(low, 8192) : nullptr;
  if (!stream) {
    if (low) mailstream_low_free(low);
    return std::unexpected(std::string("out of memory"));
  }
  impl->imap = mailimap_new(0, nullptr);
  if (!impl->imap) {
    mailstream_close(stream);
    return std::unexpected(std::string("out of memory"));
  }
  begin_command(*impl);
  int rc = mailimap_connect(impl->imap, stream);  // the session owns the stream from here on
  // libetpan answers a good greeting with one of several codes, so comparing with
  // MAILIMAP_NO_ERROR alone would refuse working servers.
  if (rc != MAILIMAP_NO_ERROR && rc != MAILIMAP_NO_ERROR_NON_AUTHENTICATED && rc != MAILIMAP_NO_ERROR_AUTHENTICATED)
    return std::unexpected(client_error(*impl, rc));

  // A line break would end the LOGIN line early and let the rest be read as another command.
  if (has_line_break(username) || has_line_break(password))
    return std::unexpected(std::string(kLoginFailed) + "user name or password contains a line break");
  const std::string user(username), pass(password);
  begin_command(*impl);
  rc = mailimap_login(impl->imap, user.c_str(), pass.c_str());
  if (rc != MAILIMAP_NO_ERROR) return std::unexpected(std::string(kLoginFailed) + client_error(*impl, rc));
  return Connection(std::move(impl));
}

// The session is opened only to try the credentials. Once connect has succeeded they are proved,
// so the outcome of the logout is dropped.
Result<void> login(std::string_view host, std::string_view username, std::string_view password) {
  auto connection = connect(host, username, password);
  if (!connection) return std::unexpected(std::move(connection.error()));
  (void)connection->logout();
  return {};
}

Result<std::vector<FolderChoice>> list_folders(Connection& connection) {
  Impl& c = connection.impl();
  clist* listed = nullptr;
  begin_command(c);
  int rc = mailimap_list(c.imap, "", "*", &listed);
  if (rc != MAILIMAP_NO_ERROR) return std::unexpected(client_error(c, rc));
  std::vector<FolderChoice> out;
  for (clistiter* it = clist_begin(listed); it; it = clist_next(it)) {
    auto* mailbox = static_cast<mailimap_mailbox_list*>(clist_content(it));
    const MailboxAttributes a = classify_attributes(attributes_of(mailbox));
    // A \Noselect name can't be opened as a mailbox, so the SELECT in sync_folder would fail on
    // it.
    if (a.noselect) continue;
    std::string name = mailbox->mb_name;
    const bool checked = rules::folder_checked_by_default(name, a.junk, a.trash);
    out.push_back(FolderChoice{name, name, checked});
  }
  mailimap_list_result_free(listed);
  return out;
}

Result<std::vector<FolderChoice>> list_folder_choices(std::string_view host, std::string_view username,
                                                      std::string_view password) {
  auto connection = connect(host, username, password);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto folders = list_folders(*connection);
  if (!folders) return folders;
  (void)connection->logout();
  return folders;
}

std::vector<std::vector<std::uint32_t>> batches(const std::vector<std::uint32_t>& uids,
                                                const std::vector<std::pair<std::uint32_t, std::uint64_t>>& sizes,
                                                std::size_t limit) {
  std::vector<std::vector<std::uint32_t>> out;
  std::uint64_t filled = 0;
  for (std::uint32_t uid : uids) {
    std::uint64_t size = 0;
    for (const auto& [sized, announced] : sizes)
      if (sized == uid) {
        size = announced;
        break;
      }
    if (out.empty() || (!out.back().empty() && filled + size > limit)) {
      out.emplace_back();
      filled = 0;
    }
    out.back().push_back(uid);
    filled += size;
  }
  return out;
}

Result<FolderSync> sync_folder(Connection& connection, std::string_view folder, const std::optional<std::string>& since,
                               const std::optional<cache::FolderState>& stored, std::size_t budget,
                               const std::vector<std::uint32_t>* held) {
  std::vector<FetchedMail> messages;
  auto synced = sync_one(connection.impl(), folder, since, stored, budget, collecting(messages), held);
  if (!synced) return std::unexpected(std::move(synced.error().message));
  return FolderSync{std::move(messages), std::move(synced->state), std::move(synced->found)};
}

std::expected<StreamedRun, RunFailure> sync_folders_streamed(std::string_view host, std::string_view username,
                                                             std::string_view password,
                                                             const std::optional<std::string>& since,
                                                             const std::vector<std::string>& selected,
                                                             const FolderStates& stored, std::size_t budget,
                                                             const RunSink& sink, const HeldUids* held) {
  static const std::vector<std::uint32_t> none;
  auto connection = connect(host, username, password);
  if (!connection) return std::unexpected(RunFailure{std::move(connection.error())});
  auto folders = list_folders(*connection);
  if (!folders) return std::unexpected(RunFailure{std::move(folders.error())});

  StreamedRun out;
  std::size_t delivered = 0;
  for (const FolderChoice& folder : *folders) {
    if (std::ranges::find(selected, folder.id) == selected.end()) continue;
    if (delivered >= budget) continue;  // skipped: its stored state stays as it is
    std::optional<cache::FolderState> state;
    for (const auto& [path, s] : stored)
      if (path == folder.id) {
        state = s;
        break;
      }
    const std::vector<std::uint32_t>* folder_held = nullptr;
    if (held) {
      folder_held = &none;
      for (const auto& [path, uids] : *held)
        if (path == folder.id) folder_held = &uids;
    }
    auto synced = sync_one(connection->impl(), folder.id, since, state, budget - delivered, sink, folder_held);
    if (!synced) return std::unexpected(std::move(synced.error()));
    delivered += synced->delivered;
    out.downloaded_bytes += synced->downloaded_bytes;
    out.states.emplace_back(folder.id, std::move(synced->state));
  }
  (void)connection->logout();
  return out;
}

Result<MailboxSync> sync_folders(std::string_view host, std::string_view username, std::string_view password,
                                 const std::optional<std::string>& since, const std::vector<std::string>& selected,
                                 const FolderStates& stored, std::size_t budget, const HeldUids* held) {
  MailboxSync out;
  RunSink sink = collecting(out.messages);
  sink.searched = [&out](std::string_view, const cache::FolderState&, std::span<const std::uint32_t> found) {
    out.found.emplace_back(found.begin(), found.end());
    return Result<void>();
  };
  auto run = sync_folders_streamed(host, username, password, since, selected, stored, budget, sink, held);
  if (!run) return std::unexpected(std::move(run.error().message));
  out.states = std::move(run->states);
  return out;
}

}  // namespace email::imap
