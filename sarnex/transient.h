// Transient users: users an authentication vouched for with a list of
// groups but who have no gwpasswd record.  They live in the user table
// (gwu) with the groups the group table (gwg) knows, so this module sits
// above both.
#pragma once

struct gwu_table;

// Creates, updates or removes the transient user name with the groups of
// the comma-separated text that the group table knows: a user of gwpasswd
// is left alone, and so is everyone when the text begins "oob-none"; a
// transient user whom no known group is left is removed.
void transient_user_set(const char* name, const char* groups);

// After a successful reload: enters every transient user of the old table
// that has groups into the current one.
void transient_users_recreate(const gwu_table* old);
