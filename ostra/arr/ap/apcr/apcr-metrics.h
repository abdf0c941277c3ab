// Metric sets of the core receptor (null while the timing layer is not started).
#pragma once

#include <cstdint>

struct TIME2W_MetricSet;
struct TIMM_Inst;
struct GAM_Inst;

inline constexpr uint32_t kApcrReceptorMetricCount = 11;
inline constexpr uint32_t kApcrDocumentMetricCount = 9;
inline constexpr uint32_t kApcrFaceMetricCount = 16;

// Entries the core reads or changes.
inline constexpr uint32_t kApcrRecDocumentsStarted = 2;
inline constexpr uint32_t kApcrRecFacesStarted = 3;
inline constexpr uint32_t kApcrRecFacesReceived = 4;
inline constexpr uint32_t kApcrRecEndToEnd = 5;
inline constexpr uint32_t kApcrRecAggregatedDocumentTime = 8;
inline constexpr uint32_t kApcrRecGam = 9;
inline constexpr uint32_t kApcrRecGmm = 10;
inline constexpr uint32_t kApcrDocFacesStarted = 3;
inline constexpr uint32_t kApcrDocFacesReceived = 4;
inline constexpr uint32_t kApcrDocEndToEnd = 5;
inline constexpr uint32_t kApcrDocTotalTime = 6;
inline constexpr uint32_t kApcrDocAggregatedFaceTime = 8;
inline constexpr uint32_t kApcrFaceBuilderOk = 5;
inline constexpr uint32_t kApcrFaceEndToEnd = 6;
inline constexpr uint32_t kApcrFaceTotalTime = 7;
inline constexpr uint32_t kApcrFaceReceptorTime = 8;
inline constexpr uint32_t kApcrFaceBuilderTime = 9;
inline constexpr uint32_t kApcrFaceAllocMetric = 11;  // then working, managed, flattened

// "Receptor Metrics": type name (null: "Core Receptor"), with memory entries for the
// allocators that are given.
TIME2W_MetricSet* apcr_receptor_metrics_create(uint32_t count, const char* type, TIMM_Inst* alloc,
                                               GAM_Inst* block_alloc);
// "Receptor Document Metrics" (type null: "Core").
TIME2W_MetricSet* apcr_document_metrics_create(uint32_t count, const char* type, uint32_t document_id);
// "Receptor Face Metrics" (type null: "Core").
TIME2W_MetricSet* apcr_face_metrics_create(uint32_t count, const char* type, uint32_t document_id,
                                           uint32_t face_id, uint32_t band_id);
