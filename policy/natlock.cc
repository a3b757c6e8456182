/*
 * Defines the two locks that the NAT modules share.
 */
#include "policy/natlock.h"

rmutex nat_config_lock;
rmutex nat_cache_lock;
