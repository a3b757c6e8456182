/*
 * Defines the engine's shared variables with the values they hold until start-up sets them.
 */
#include "dgram/state.h"

const dgram_program* dgram_prog = nullptr;
proxy_options dgram_options;
std::atomic<int> dgram_config_generation{0};
std::atomic<int> dgram_global_tick{0};
thread_queue dgram_auth_queue;
int dgram_thread_limit = 256;
int dgram_time_wait_ms = 1;
thread_id dgram_main_thread = 0;
