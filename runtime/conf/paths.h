// Well-known paths: every file of the system is reached through one accessor
// that returns its directory, a slash and its name, built once per process.
// These are fixed by the environment; the log directory, which config.cf
// may name, and its files are paths_log.h's.
#pragma once

#include <atomic>
#include <cstddef>

// Directories (no trailing slash).
const char* paths_base_dir();    // MORVADIR, default /usr/velmar
const char* paths_config_dir();  // MORVACONFIGDIR, default /var/lib/zelt
const char* paths_bin_dir();     // MORVABINDIR, default <base>/bin
const char* paths_etc_dir();     // /etc

// Configuration directory.
const char* paths_config_cf();
const char* paths_configdir_lck();
const char* paths_gateway_cf();
const char* paths_gwpasswd();
const char* paths_gwgroup();
const char* paths_authrule_cf();
const char* paths_skeykeys();
const char* paths_cryptocards();
const char* paths_ccsecret();
const char* paths_keystore_cf();
const char* paths_natpool_cf();
const char* paths_arp_cf();
const char* paths_interfaces_cf();
const char* paths_addrmap_cf();
const char* paths_packet_check_cf();
const char* paths_stats_cf();
const char* paths_tunname_cf();
const char* paths_qel_cf();
const char* paths_fessli_cf();
const char* paths_ticket_cf();
const char* paths_oobprotos_cf();
const char* paths_oob_servers();
const char* paths_sarnsock();
const char* paths_sarnsock_gwp();
const char* paths_morvalog_socket();

// Program directory.
const char* paths_vididevad();
const char* paths_vpn_program();

// System directory.
const char* paths_hosts();
const char* paths_host_conf();
const char* paths_resolv_conf();

// A new string (caller frees with free()): the accessor's directory, "/", name.
char* paths_join(const char* (*dir)(), const char* name);

void paths_to_slashes(char* s);
void paths_to_backslashes(char* s);

// The accessors' building blocks, shared with paths_log.h's.  paths_once:
// the string the slot holds, built by build on first use (two threads that
// race build equal strings, and one of them is kept).  paths_env_dir: a
// copy of the environment variable when it is set and not empty (slashes
// for backslashes), else of the default.  paths_copy: a copy of the text.
// paths_copy_cut: the text cut to size - 1 characters into buf.  Out of
// memory ends the process ("701 FATAL: can't allocate memory").
const char* paths_once(std::atomic<const char*>& slot, char* (*build)());
char* paths_env_dir(const char* var, const char* def);
char* paths_copy(const char* s);
char* paths_copy_cut(const char* s, char* buf, size_t size);
