// Well-known paths: every file of the system is reached through one accessor
// that returns its directory, a slash and its name, built once per process.
#pragma once

#include <cstddef>

// Directories (no trailing slash).
const char* paths_base_dir();    // MORVADIR, default /usr/velmar
const char* paths_config_dir();  // MORVACONFIGDIR, default /var/lib/zelt
const char* paths_log_dir();     // config "logdir", MORVALOGDIR, default /var/log/zelt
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

// Log directory.
const char* paths_logfile();
const char* paths_oldlogs();
const char* paths_sarnex_started_log();

// Program directory.
const char* paths_vididevad();
const char* paths_vpn_program();

// System directory.
const char* paths_hosts();
const char* paths_host_conf();
const char* paths_resolv_conf();

// A new string (caller frees with free()): the accessor's directory, "/", name.
char* paths_join(const char* (*dir)(), const char* name);

const char* paths_temp_dir();
char* logdir_copy(char* buf, size_t size);
char* logfile_path_copy(char* buf, size_t size);
char* oldlogs_path_copy(char* buf, size_t size);
void paths_to_slashes(char* s);
void paths_to_backslashes(char* s);
