// Reading authrule.cf.
#include "auth/mech/authrule.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "auth/mechanism.h"
#include "runtime/log/log.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// Adds a definition at the tail.
void add(authrule_def**& tail, const char* name, const char* text) {
  // All three allocations are made before the one check, so a partly built entry never joins the
  // list. authrule_free later releases them with free.
  auto* d = static_cast<authrule_def*>(auth_alloc(sizeof(authrule_def)));
  char* n = auth_strdup(name);
  char* t = auth_strdup(text);
  if (!d || !n || !t) auth_fatal_nomem("auth_seq_load_config");
  *d = authrule_def{nullptr, n, t};
  *tail = d;
  // Appending keeps file order, which lets authrule_find return the earliest of several equal
  // names.
  tail = &d->next;
}

}  // namespace

authrule_def* authrule_read(FILE* stream, const char* path) {
  authrule_def* list = nullptr;
  authrule_def** tail = &list;
  char* line = nullptr;
  size_t room = 0;
  int number = 0;
  // getline reuses and enlarges one buffer, so add must copy the name and text before the next
  // pass.
  for (ssize_t n; (n = getline(&line, &room, stream)) >= 0;) {
    // Counted before any skip, so warnings give the true line number in the file.
    ++number;
    size_t length = static_cast<size_t>(n);
    if (length > 0 && line[length - 1] == '\n') --length;
    // Tested before trimming, so trailing blanks count too. The limit also guarantees that name,
    // with its NUL, fits the array below.
    if (length > static_cast<size_t>(AUTHRULE_LINE_MAX)) {
      log_message(
          "343 authentication Warning: Line %d of file %s is longer than %d characters and was ignored",
          number, path, AUTHRULE_LINE_MAX);
      continue;
    }
    length = strnlen(line, length);  // a NUL ends the text
    while (length > 0 && isspace(static_cast<unsigned char>(line[length - 1]))) --length;
    line[length] = '\0';
    const char* p = line;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    if (!*p || *p == '#') continue;

    // For "login:  skey radius" the name length is 5; the colon and then the blanks are skipped,
    // leaving "skey radius". A name alone gets an empty text.
    const size_t name_length = strcspn(p, " \t:");
    const char* text = p + name_length;
    if (*text) ++text;  // the one delimiter
    while (blank(*text)) ++text;
    // The length test stops a mere prefix from matching: "radius RADIUS" is dropped, "radius
    // radius2" is kept.
    if (strlen(text) == name_length && strncasecmp(text, p, name_length) == 0) continue;

    char name[AUTHRULE_LINE_MAX + 1];
    memcpy(name, p, name_length);
    name[name_length] = '\0';
    bool defined = false;
    for (const authrule_def* d = list; d && !defined; d = d->next) defined = strcasecmp(d->name, name) == 0;
    if (defined)
      log_message("343 authentication Warning: The authentication sequence '%s' is multiply defined.", name);
    if (auth_mechanism_find(name))
      log_message(
          "343 authentication Warning: The authentication sequence '%s' has the same name as a builtin "
          "mechanism. The builtin version will override the sequence - which is probably not what you "
          "anticipated.",
          name);
    add(tail, name, text);
  }
  free(line);
  return list;
}

// The result points into the list and is valid only until authrule_free.
const authrule_def* authrule_find(const authrule_def* list, const char* name) {
  for (const authrule_def* d = list; d; d = d->next)
    if (strcasecmp(d->name, name) == 0) return d;
  return nullptr;
}

void authrule_free(authrule_def* list) {
  while (list) {
    // Saved first, because list->next cannot be read once the node is freed.
    authrule_def* next = list->next;
    free(list->name);
    free(list->text);
    free(list);
    list = next;
  }
}
