// One request's action: a start or a return to the edit page, a step of
// the login dialogue, the help pages, logging out; then the page that the
// dialogue's status asks for.
#pragma once

#include "nuvra/nuvraui/nuvraui_run.h"

namespace nuvraui_action {

// 0 when a page was shown, -1 when the run is to show "Out of band logins
// are disabled".
int handle_action(ui_run& r);

}  // namespace nuvraui_action
