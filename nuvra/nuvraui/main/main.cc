// nuvraui: the web login's front end, run by the web server as a CGI
// program once per request.
#include "nuvra/nuvraui/nuvraui.h"

int main() { return nuvraui_main(); }
