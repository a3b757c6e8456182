// The protocols a user may enable after an out-of-band login: offered by
// sarnex's rules ("E"), labelled by oobprotos.cf, enabled and disabled at
// the statistics daemon ("N", "R", listed with "L"); web access ("http") is
// an http ticket instead.  Each protocol's state is kept in the template
// table under its name: "X" not enabled, else the daemon's numbers.
#pragma once

#include <string>

#include "nuvra/nuvraui/nuvraui_run.h"

namespace nuvraui_protocols {

int read_protocol_names();
int get_allowed_protocols(ui_run& r, const std::string& groups);
int get_statsd_enabled_protocols(ui_run& r);
int set_protocol_state(ui_run& r, const char* protocol, const std::string& groups, bool enable);
int apply_protocol_changes(ui_run& r);
void disable_all_protocols(ui_run& r);
int toggle_http_ticket_status(ui_run& r, bool enable);
int push_to_protocol_list(ui_run& r, const char* name, const char* label);

}  // namespace nuvraui_protocols
