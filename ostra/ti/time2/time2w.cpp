#include "ostra/ti/time2/time2w.h"

// Until the timing layer is started no instance exists, so no set is ever made and
// every operation below meets a null set. The operations on a live set come with the
// timing layer itself.

TIME2W_MetricSet* TIME2W_metric_set_create(TIME2_Inst*, uint64_t) { return nullptr; }
void TIME2W_metric_set_destroy(TIME2W_MetricSet*) {}
void TIME2W_metric_set_rebind(TIME2W_MetricSet*) {}
TIME2_Metric* TIME2W_metric_get(TIME2W_MetricSet*, uint32_t) { return nullptr; }
TIME2_ThreadContext* TIME2W_metric_set_context(TIME2W_MetricSet*) { return nullptr; }

void TIME2W_metric_create_group(TIME2W_MetricSet*, uint32_t, uint32_t, const char*, uint8_t) {}
void TIME2W_metric_create_int(TIME2W_MetricSet*, uint32_t, uint32_t, const char*, uint8_t,
                              uint64_t) {}
void TIME2W_metric_create_counter(TIME2W_MetricSet*, uint32_t, uint32_t, const char*, uint8_t,
                                  uint64_t) {}
void TIME2W_metric_create_bool(TIME2W_MetricSet*, uint32_t, uint32_t, const char*, uint8_t,
                               uint8_t) {}
void TIME2W_metric_create_double(TIME2W_MetricSet*, uint32_t, uint32_t, const char*, uint8_t,
                                 double) {}
void TIME2W_metric_create_text(TIME2W_MetricSet*, uint32_t, uint32_t, const char*, uint8_t,
                               const char*, ...) {}
void TIME2W_timer_create_wall(TIME2W_MetricSet*, uint32_t, uint32_t, const char*, uint8_t) {}
void TIME2W_timer_create_stats(TIME2W_MetricSet*, uint32_t, uint32_t, const char*, uint8_t) {}
void TIME2W_timer_create_process(TIME2W_MetricSet*, uint32_t, uint32_t, const char*, uint8_t) {}
void TIME2W_timer_create_thread(TIME2W_MetricSet*, uint32_t, uint32_t, const char*, uint8_t) {}
void TIME2W_timer_create_stack(TIME2W_MetricSet*, uint32_t, uint32_t, const char*, uint8_t) {}
void TIME2W_timer_create_group(TIME2W_MetricSet*, uint32_t, uint32_t, const char*, uint8_t) {}
void TIME2W_metric_create_gam_memory(TIME2W_MetricSet*, uint32_t, uint32_t, const char*,
                                     uint8_t) {}
void TIME2W_metric_create_gmm_memory(TIME2W_MetricSet*, uint32_t, uint32_t, const char*,
                                     uint8_t) {}
void TIME2W_metric_create_idle_timers(TIME2W_MetricSet*, uint32_t, uint32_t, const char*) {}

void TIME2W_metric_report(TIME2W_MetricSet*, uint32_t, GIO_Stream*) {}
void TIME2W_metric_merge(TIME2W_MetricSet*, uint32_t, TIME2W_MetricSet*, uint32_t) {}
void TIME2W_metric_set_value(TIME2W_MetricSet*, uint32_t, uint64_t) {}
void TIME2W_metric_add_value(TIME2W_MetricSet*, uint32_t, uint64_t) {}
void TIME2W_metric_set_text(TIME2W_MetricSet*, uint32_t, const char*, ...) {}
void TIME2W_timer_start(TIME2W_MetricSet*, uint32_t) {}
void TIME2W_metric_watch_gam(TIME2W_MetricSet*, uint32_t, GAM_Inst*) {}
void TIME2W_metric_watch_gmm(TIME2W_MetricSet*, uint32_t, GMM_Inst*) {}
