/*
 * streamtap.h: what the worker (streamtap.cpp) asks of the consumer code
 * (kafka_consumer.cpp). Nothing here opens a network connection.
 */
#pragma once

extern "C" {
#include "postgres.h"
}

int64       kafka_poll_once(int64 consumer_id, const char *consumer_name,
                            const char *consumer_type, const char *brokers,
                            const char *topic, const char *group_id);
