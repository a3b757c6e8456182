// The run of nuvraui: settings, the request's values and addresses, and
// the answer held in memory until it is whole.  The readers of outside text
// are in nuvraui_readers.cc, the actions in nuvraui_action.cc.
#include "nuvra/nuvraui/nuvraui.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "nuvra/nuvraui/html.h"
#include "nuvra/nuvraui/nuvraui_action.h"
#include "nuvra/nuvraui/nuvraui_readers.h"
#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "runtime/log/log.h"
#include "runtime/log/morvalog.h"
#include "runtime/start/start.h"

namespace {

constexpr char kDisabled[] = "Out of band logins are disabled";

size_t field_limit(const char* name) {
  for (const ui_field& f : UI_FIELDS)
    if (strcmp(f.name, name) == 0) return f.limit;
  return UI_PROTOCOL_FIELD_LIMIT;
}

std::string field(const ui_run& r, const char* name) {
  return nuvraui_readers::form_value(r.form, name, field_limit(name), r.host.c_str());
}

bool has_control_characters(const std::string& text) {
  for (const unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A setting's text, or false (with a warning) when it is longer than the
// run can use: a cut folder or method list would name something else.
bool read_text_setting(const char* key, const std::string& def, std::string& out) {
  char value[4096];
  config_get_string(key, def.c_str(), value, sizeof value);
  if (strlen(value) > UI_SETTING_MAX) {
    log_message("301 Internal warning: setting %s is longer than %d characters", key, int(UI_SETTING_MAX));
    return false;
  }
  out = value;
  return true;
}

// Out of memory anywhere ends the run with status 1 and no answer at all,
// so the web server answers 500 rather than pass on half a page.  Nothing
// buffered is flushed (_exit), and a second failure while the line is
// logged ends the run at once.
[[noreturn]] void out_of_memory() {
  static bool ending = false;
  if (!ending) {
    ending = true;
    log_message("301 Internal warning: nuvraui cannot allocate memory; the request gets no answer");
  }
  _exit(1);
}

// The answer is built in memory and written to standard output in one
// piece at the end of the run: until then nothing has reached the web
// server, whatever fails on the way.
class ui_answer {
 public:
  ui_answer() {
    stream_ = open_memstream(&text_, &size_);
    if (!stream_) out_of_memory();
    html_set_output(stream_);
  }
  ~ui_answer() {
    html_set_output(nullptr);
    fclose(stream_);
    free(text_);
  }
  ui_answer(const ui_answer&) = delete;
  ui_answer& operator=(const ui_answer&) = delete;

  // Writes the whole answer out.  A page that could not be held in memory
  // whole is never sent in part.
  void send() {
    if (fflush(stream_) != 0 || ferror(stream_)) out_of_memory();
    fwrite(text_, 1, size_, stdout);
    fflush(stdout);
  }

 private:
  char* text_ = nullptr;
  size_t size_ = 0;
  FILE* stream_ = nullptr;
};

}  // namespace

namespace nuvraui {

bool logins_disabled() {
  struct stat st;
  return stat(paths_oobprotos_cf(), &st) != 0 || st.st_size < 3;
}

int read_settings(ui_settings& s) {
  s.enabled = config_get_bool("nuvrad", 1) == 1;
  s.retries = config_get_int("nuvraui.retries", 4);
  s.ip_in_ticket = config_get_bool("nuvrad.ip_in_ticket", 1) == 1;
  s.verbose = config_get_bool("nuvraui.verbose_logging", 0) == 1;
  if (!read_text_setting("nuvraui.auth", "gwpasswd", s.auth)) return -1;
  return read_text_setting("nuvraui.htmldir", std::string(paths_config_dir()) + "/nuvra/htdocs_obrix",
                           s.htmldir)
             ? 0
             : -1;
}

int process_request(const ui_settings& settings, const cgi_info& cgi) {
  ui_run r;
  r.set = &settings;
  if (nuvraui_readers::get_interface_ip_qual(cgi, r.qualifier) != 0) return -1;
  r.cookies = cgi.http_cookie ? cgi.http_cookie : "";
  nvp* form = cgi_form_parse(&cgi);
  r.form = form;
  struct form_owner {
    nvp* f;
    ~form_owner() { cgi_form_free(f); }
  } owner{form};

  if (settings.ip_in_ticket) {
    r.client = nuvraui_readers::get_src_ip(cgi);
    r.host = r.client;
    // The address goes into the statistics daemon's lines and the cookies'
    // names: only a plain IPv4 address from the web server is taken.
    if (!ui_dotted_ipv4(r.client)) {
      if (!r.client.empty())
        log_message("301 Internal warning: client address from the web server is not a dotted IPv4 address");
      return -1;
    }
    r.peer = r.client;
  } else {
    r.client = "0.0.0.0";
    r.host = "unknown";
    r.peer = ui_peer_address(cgi);
  }
  r.fw = nuvraui_readers::get_interface_ip(field(r, "fwip"), r.qualifier, r.host.c_str());
  if (!ui_dotted_ipv4(r.fw)) {
    // It names the cookies the answer sets.
    if (!r.fw.empty())
      log_message(
          "301 Internal warning: Refusing a firewall address that is not a dotted IPv4 address from host %s",
          r.host.c_str());
    return -1;
  }
  r.action = field(r, "action");
  r.id = field(r, "id");
  r.input = field(r, "input");
  r.origurl = field(r, "origurl");
  const std::string history = field(r, "history");
  r.prompt = field(r, "prompt");
  r.username = field(r, "username");
  r.reflect = field(r, "reflect");
  field(r, "protocol");
  field(r, "srcip");
  if (r.prompt == "Enter Username: ") r.username = r.input;
  if (!ui_name_ok(r.username)) {
    log_message(
        "301 Internal warning: Refusing a user name with white space or control characters from host %s",
        r.host.c_str());
    return -1;
  }
  if (has_control_characters(r.origurl)) {
    log_message("301 Internal warning: Refusing a target url with control characters from host %s",
                r.host.c_str());
    return -1;
  }
  r.origurl = ui_target(r.origurl);

  html_set_parm_escaped("username", r.username.c_str());
  html_set_parm_escaped("origurl", r.origurl.c_str());
  html_set_parm_escaped("srcip", r.client.c_str());
  html_set_parm_escaped("fwip", r.fw.c_str());
  html_set_history(history.c_str());
  html_set_parm_escaped("id", r.id.c_str());
  return nuvraui_action::handle_action(r);
}

}  // namespace nuvraui

int nuvraui_main() {
  runtime_start(runtime_hooks{});
  std::set_new_handler(out_of_memory);
  // Run by the web server as a user who may not write the shared log file:
  // with the log daemon down, standard error (the web server's error log)
  // keeps the records.
  openlog("nuvraui", LOG_PID | LOG_NDELAY | MORVALOG_STDERR_LAST, LOG_LOCAL0);
  ui_settings settings;
  if (nuvraui::read_settings(settings) != 0) return 0;
  html_set_verbose(settings.verbose);
  if (html_init((settings.htmldir + "/oobhtml.cf").c_str()) != 0) return 0;
  ui_answer answer;
  if (!settings.enabled) {
    html_content_type();
    html_message_page("Logins are currently disabled (nuvrad daemon not running)", "redirect.htm");
    answer.send();
    return 0;
  }
  cgi_info cgi;
  if (!cgi_init(&cgi)) {
    log_message("301 Internal warning: cgi_init failed");
    return 0;
  }
  html_content_type();
  if (nuvraui::logins_disabled() || nuvraui::process_request(settings, cgi) < 0)
    html_message_page(kDisabled, "redirect.htm");
  answer.send();
  return 0;
}
