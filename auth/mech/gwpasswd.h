// The "gwpasswd" mechanism's one process-wide setting: a TACACS+ server
// that gateway-password logins are handed to.
//
// With a server set, a session that is not a dummy prompt first starts a
// "Tacacs+" session to it with the port text "gwpasswd" and runs its whole
// dialogue there (the user name and message come from there too).  When
// that server cannot be reached, the session falls back to the gateway
// password file, where a password that must be changed then fails instead
// of leading to a change: the server owns the password, and a change
// written only to the file would be one it never learns.  A dummy prompt
// always stays on the file, and so does a static check.
#pragma once

// Sets the server as "server/key" (the key may be empty: bodies go
// unencrypted); null or empty sets none, so every login runs against the
// file.  0, or -1 when the text has not that form (tacacs_server_text_ok in
// auth/mech/tacacs.h); the server set before then stays.
int gwpasswd_set_delegation_server(const char* text);
