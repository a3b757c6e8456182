// The concurrent-login guard: authentications in progress, by user and
// scheme, so that a mechanism can refuse a second login of the same user by
// the same scheme while the first is still running (at most 60 seconds;
// after that the old registration is taken over).
#pragma once

// Registers a login of the user (compared without regard to case) by the
// scheme (compared exactly).  0 with the registration's id stored; 1 when
// a registration of the same pair is at most 60 seconds old, or memory
// runs out.
int auth_concurrent_enter(const char* user, const char* scheme, int* id);

// 0 while a registration with the id exists, else 1.
int auth_concurrent_alive(int id);

// Removes the registration: 0, or 1 when none has the id.
int auth_concurrent_leave(int id);
