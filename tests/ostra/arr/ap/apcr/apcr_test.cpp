#include "tests/ostra/arr/ap/apcr/apcr-fixture.h"

#include <cstring>
#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace {

// Counts the GAM's minimise registrations, passing each on.
int g_minimise_registrations = 0;
decltype(GAM_Inst::gam_RegisterMinimise) g_register_minimise = nullptr;
void SpyOnMinimise(GAM_Inst* gam) {
  g_minimise_registrations = 0;
  g_register_minimise = gam->gam_RegisterMinimise;
  gam->gam_RegisterMinimise = [](GAM_Inst* g, void* context, GAM_MinimiseFn callback, uint32_t priority) {
    ++g_minimise_registrations;
    return g_register_minimise(g, context, callback, priority);
  };
}

TEST(Apcr, LockAndConditionVariableFailuresUndoTheSetup) {
  Engine e(false);
  bool saw_lock = false, saw_cv = false;
  for (int64_t n = 0; n < 64; ++n) {
    TestReceptor t;
    Holder err;
    g_gos_allocs_left = n;
    const bool made = t.create(e, err.get());
    g_gos_allocs_left = -1;
    if (made) {
      t.destroy();
      break;
    }
    const std::string message = GER_get_string_property(err.get(), GER_key_message, "");
    if (message == "Unable to create receptor lock mutex") {
      saw_lock = true;
      EXPECT_EQ(ARR_error_number(err.get(), nullptr), 3u);
    }
    if (message.find("free list condition variable") != std::string::npos) {
      saw_cv = true;
      EXPECT_EQ(ARR_error_number(err.get(), nullptr), 3u);
    }
  }
  EXPECT_TRUE(saw_lock);
  EXPECT_TRUE(saw_cv);
}

TEST(Apcr, CoreInitialisationFillsSlotsAndCapabilities) {
  Engine e(true);
  SpyOnMinimise(e.gam);
  TestReceptor t;
  Holder err;
  ASSERT_TRUE(t.create(e, [](ARR_ReceptorCapabilities& c) {
    c.apc_RocCaps.acc_EnableJpegLs = true;
    c.apc_RendererCanCSC = ARCS_NOT_SUPPORTED;
  }, err.get()));
  ARR_Receptor* r = t.r;
  EXPECT_EQ(r->arc_Ops.aro_Destroy, apcr_receptor_destroy);
  EXPECT_EQ(r->arc_Ops.aro_FaceCreate, APCR_face_create);
  EXPECT_FALSE(ARR_receptor_poll(r));
  EXPECT_FALSE(r->arc_Ops.aro_Slot17(r));
  EXPECT_EQ(ARR_receptor_get_render_caps(r), &t.render);
  EXPECT_EQ(t.render.apc_SerFillmapVersion, 300);
  EXPECT_EQ(t.render.apc_RenderBufferHeight, 64);  // 64-row tiles are not a multiple of 128
  EXPECT_FALSE(t.render.apc_RocCaps.acc_EnableJpegLs);
  EXPECT_EQ(t.local.apc_RocCaps.acc_StreamImageMode, ARR_STREAM_IMAGE_FOR_HWDEC);
  // Format 3 registers no minimise callback (the spy counts registrations, as one made
  // here shows).
  EXPECT_EQ(g_minimise_registrations, 0);
  const GAM_MinimiseFn probe = [](void*, GAM_Inst*, uint32_t*) -> uint8_t { return 0; };
  ASSERT_TRUE(e.gam->gam_RegisterMinimise(e.gam, &t, probe, 0));
  EXPECT_EQ(g_minimise_registrations, 1);
  EXPECT_TRUE(e.gam->gam_DeRegisterMinimise(e.gam, probe));
  void* optional[3] = {&t, &t, &t};
  ARR_receptor_get_context(r, nullptr, nullptr, nullptr, nullptr, nullptr, optional);
  EXPECT_EQ(optional[0], nullptr);
  EXPECT_EQ(ARR_receptor_get_host_info(r), nullptr);
  EXPECT_FALSE(ARR_receptor_host_query_13(r));

  ARR_MemEstimator est;
  ARR_receptor_face_mem_estimator_init(r, 100, true, &est);
  EXPECT_EQ(est.ame_Total, 612u);  // initial overhead 512 + extra
  EXPECT_EQ(est.ame_BlockSize, 1u);  // no blocks
  ARR_receptor_band_mem_estimator_init(r, 0, false, &est);
  EXPECT_EQ(est.ame_BlockSize, 4096u);
  t.destroy();
}

TEST(Apcr, DocumentFaceAndBandEventsAndErrors) {
  Engine e(false);  // heap-backed: AddressSanitizer watches every handle
  TestReceptor t;
  Holder err;
  ASSERT_TRUE(t.create(e, err.get()));
  AP_DocumentHandle* d = AP_document_start(t.r, 7, err.get());
  ASSERT_NE(d, nullptr);
  TIMM_Inst *fa = nullptr, *wa = nullptr;
  // Working allocators need a block allocator: the creation fails and undoes itself.
  EXPECT_EQ(AP_face_create(d, 3, err.get(), &fa, &wa, nullptr, nullptr), nullptr);
  EXPECT_EQ(fa, nullptr);
  EXPECT_EQ(wa, nullptr);
  EXPECT_STREQ(GER_get_string_property(err.get(), GER_key_message, ""),
               "APCR - Can't create working allocator.");
  EXPECT_EQ(d->adh_FaceHead, nullptr);
  EXPECT_EQ(d->adh_RefCount, 1u);
  GER_clear(err.get());
  AP_FaceHandle* f = AP_face_create(d, 3, err.get(), &fa, nullptr, nullptr, nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_NE(fa, nullptr);
  EXPECT_EQ(f->afh_BandId, kApNoId);
  EXPECT_EQ(d->adh_RefCount, 2u);  // the face keeps its document

  AP_FaceHandle* b = AP_band_create(f, 0, err.get(), nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->afh_FaceAlloc, fa);  // shares the parent's face allocator
  EXPECT_EQ(b->afh_FaceId, 3u);
  EXPECT_EQ(f->afh_RefCount, 2u);
  TIMM_Inst* own = TIMM_create(nullptr, 0, 8, "band own");
  AP_FaceHandle* b2 = AP_band_create(f, 1, err.get(), own);
  ASSERT_NE(b2, nullptr);
  EXPECT_EQ(b2->afh_FaceAlloc, own);

  // A keyless error arrives as "ambiguous"; two different ones cannot be combined.
  Holder keyless;
  GER_raise_printf(keyless.get(), 1, 2, 42, "no class");
  AP_face_post_err(b, keyless.get());
  EXPECT_EQ(f->afh_Error.gid_Base.ger_Number, 0u);  // posted to the band, not the face
  EXPECT_EQ(b->afh_Error.gid_Base.ger_Number, 9u);
  AP_face_post_err(f, nullptr);
  EXPECT_EQ(f->afh_Error.gid_Base.ger_Number, 9u);

  AP_face_release(b);   // the band's own teardown leaves the parent's allocators
  AP_face_release(b2);  // destroys the band's own allocator
  void* block = GMM_alloc(TIMM_get_gmm(fa), 32, 0);  // the face allocator still works
  EXPECT_NE(block, nullptr);
  GMM_free(TIMM_get_gmm(fa), block);
  AP_face_release(f);
  AP_document_release(d);
  t.destroy();

  const std::vector<uint32_t> expected = {kApHostDocumentStarted, kApHostFaceStarted,
                                          kApHostFaceEnded, kApHostDocumentEnded};
  EXPECT_EQ(t.host.kinds(), expected);
  EXPECT_EQ(t.host.events[2].code, 9u);  // the face's error went with its end
  EXPECT_EQ(t.host.events[2].document, 7u);
  EXPECT_EQ(t.host.events[2].face, 3u);
  EXPECT_EQ(t.host.events[3].face, kApNoId);
}

TEST(Apcr, FaceWithoutErrorEndsWithNone) {
  Engine e(false);
  TestReceptor t;
  Holder err;
  ASSERT_TRUE(t.create(e, err.get()));
  AP_DocumentHandle* d = AP_document_start(t.r, 1, err.get());
  AP_FaceHandle* f = AP_face_create(d, 99, err.get(), nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(AP_face_is_cancelled(f));  // the host says face 99 is cancelled
  AP_face_release(f);
  AP_document_release(d);
  t.destroy();
  ASSERT_EQ(t.host.events.size(), 4u);
  EXPECT_EQ(t.host.events[2].event, kApHostFaceEnded);
  EXPECT_EQ(t.host.events[2].code, 0u);
}

TEST(Apcr, ManagedFaceAllocatorsAreAllReturned) {
  Engine e(true);
  {
    TestReceptor t;
    Holder err;
    ASSERT_TRUE(t.create(e, [](ARR_ReceptorCapabilities& c) { c.apc_STBuilderMemManageMargin = 0.25; },
                         err.get()));
    AP_DocumentHandle* d = AP_document_start(t.r, 1, err.get());
    TIMM_Inst *fa, *wa, *mwa, *fo;
    AP_FaceHandle* f = AP_face_create(d, 1, err.get(), &fa, &wa, &mwa, &fo);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(wa, fa);  // the face allocator works as the working one
    EXPECT_NE(mwa, nullptr);
    EXPECT_NE(fo, nullptr);
    EXPECT_EQ(f->afh_MemState.afm_Managed, 1);
    AP_FaceHandle* b = AP_band_create(f, 0, err.get(), nullptr);
    ASSERT_NE(b, nullptr);
    GMM_alloc(TIMM_get_gmm(mwa), 1000, 0);
    AP_face_release(b);
    AP_face_release(f);
    AP_document_release(d);
    t.destroy();
  }
  // ~Engine checks that the block allocator has no block left in use.
}

// The serialising receptor's default margin is the integer 0x200000's bytes, a
// denormal double: with flush-to-zero and denormals-are-zero on, a comparison with 0.0
// would call it zero. The face still counts as managed.
TEST(Apcr, DenormalMarginManagesUnderFlushToZero) {
  Engine e(true);
  for (bool daz : {false, true}) {
    TestReceptor t;
    Holder err;
    ASSERT_TRUE(t.create(e, [](ARR_ReceptorCapabilities& c) {
      const uint64_t bits = 0x200000;
      std::memcpy(&c.apc_STBuilderMemManageMargin, &bits, sizeof bits);
    }, err.get()));
    AP_DocumentHandle* d = AP_document_start(t.r, 1, err.get());
#if defined(__SSE2__)
    const unsigned int saved = _mm_getcsr();
    if (daz) _mm_setcsr(saved | 0x8040);  // FTZ | DAZ
#endif
    TIMM_Inst *fa, *wa, *mwa, *fo;
    AP_FaceHandle* f = AP_face_create(d, 1, err.get(), &fa, &wa, &mwa, &fo);
#if defined(__SSE2__)
    _mm_setcsr(saved);
#endif
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->afh_MemState.afm_Managed, 1) << (daz ? "with" : "without") << " FTZ/DAZ";
    AP_face_release(f);
    AP_document_release(d);
    t.destroy();
  }
}

TEST(Apcr, RefusedManagedFaceLeavesNoAllocatorBehind) {
  Engine e(true);
  {
    TestReceptor t;
    Holder err;
    ASSERT_TRUE(t.create(e, [](ARR_ReceptorCapabilities& c) { c.apc_STBuilderMemManageMargin = 0.25; },
                         err.get()));
    AP_DocumentHandle* d = AP_document_start(t.r, 1, err.get());
    ASSERT_NE(d, nullptr);
    TIMM_Inst *fa, *wa, *mwa, *fo;
    g_refuse_face_memory = true;
    EXPECT_EQ(AP_face_create(d, 1, err.get(), &fa, &wa, &mwa, &fo), nullptr);
    g_refuse_face_memory = false;
    // The face allocator stood in as the working one: it went, so must that output.
    EXPECT_EQ(fa, nullptr);
    EXPECT_EQ(wa, nullptr);
    EXPECT_EQ(mwa, nullptr);
    EXPECT_EQ(fo, nullptr);
    EXPECT_EQ(d->adh_FaceHead, nullptr);
    EXPECT_EQ(d->adh_RefCount, 1u);
    GER_clear(err.get());
    AP_document_release(d);
    t.destroy();
  }
}

TEST(Apcr, CanvasFinishHandsTheCanvasBack) {
  Engine e(false);
  TestReceptor t;
  Holder err;
  ASSERT_TRUE(t.create(e, err.get()));
  AP_DocumentHandle* d = AP_document_start(t.r, 1, err.get());
  AP_FaceHandle* f = AP_face_create(d, 1, err.get(), nullptr, nullptr, nullptr, nullptr);
  static int finished;
  finished = 0;
  ARR_Canvas canvas{};
  canvas.acv_BandCount = 2;
  canvas.acv_Finish = [](ARR_Canvas*) { return ++finished == 1; };
  EXPECT_TRUE(AP_face_finish_canvas(f));  // no canvas: nothing to finish
  EXPECT_TRUE(AP_face_attach_canvas(f, &canvas));
  EXPECT_TRUE(AP_face_data_submit(f, nullptr));
  AP_FaceHandle* b = AP_band_create(f, 1, err.get(), nullptr);
  ARR_Canvas band{};
  band.acv_Finish = [](ARR_Canvas*) { return false; };
  EXPECT_TRUE(AP_band_attach_canvas(b, &band));
  EXPECT_TRUE(AP_band_data_submit(b, nullptr));
  EXPECT_FALSE(AP_band_finish_canvas(b));  // the finish function's result
  EXPECT_EQ(b->afh_Canvas, nullptr);
  EXPECT_TRUE(AP_face_finish_canvas(f));
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(apcr_face_parent_or_self(b), f);
  EXPECT_EQ(apcr_face_parent_or_self(f), f);
  AP_face_release(b);
  AP_face_release(f);
  AP_document_release(d);
  t.destroy();
}

// Several threads take and give back documents and faces from pools smaller than
// the number of threads, so takers wait on the pools' condition variables.
TEST(ApcrConcurrency, FixedPoolsUnderContention) {
  // Face allocators on one shared block allocator, as on a page; the pools hold the
  // pre-allocated handles that the threads share.
  Engine e(true);
  TestReceptor t;
  Holder err;
  ASSERT_TRUE(t.create(e, [](ARR_ReceptorCapabilities& c) {
    c.apc_ReceptorFixedMemory = true;
    c.apc_MaxSimultDocuments = 2;
    c.apc_MaxSimultFaces = 3;
  }, err.get()));
  constexpr int kThreads = 6;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      GER_InstWithDiag local;
      GER_with_diag_init(&local);
      for (int k = 0; k < kRounds; ++k) {
        AP_DocumentHandle* d = AP_document_start(t.r, static_cast<uint32_t>(i), &local.gid_Base);
        if (!d) {
          ++failures;
          continue;
        }
        AP_FaceHandle* f = AP_face_create(d, static_cast<uint32_t>(k), &local.gid_Base, nullptr,
                                          nullptr, nullptr, nullptr);
        AP_FaceHandle* b = f ? AP_band_create(f, 0, &local.gid_Base, nullptr) : nullptr;
        if (!f || !b) ++failures;
        if (b) AP_face_release(b);
        if (f) AP_face_release(f);
        AP_document_release(d);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(t.r->arc_DocHead, nullptr);
  int docs = 0, faces = 0;
  for (auto* p = static_cast<AP_DocumentHandle*>(t.r->arc_DocPool); p; p = p->adh_Next) ++docs;
  for (auto* p = static_cast<AP_FaceHandle*>(t.r->arc_FacePool); p; p = p->afh_Prev) ++faces;
  EXPECT_EQ(docs, 2);
  EXPECT_EQ(faces, 3);
  t.destroy();
  EXPECT_EQ(t.host.events.size(), static_cast<size_t>(kThreads * kRounds * 4));
}

TEST(ApcrConcurrency, SecondFaceWaitsForTheFirstHandle) {
  Engine e(false);
  TestReceptor t;
  Holder err;
  ASSERT_TRUE(t.create(e, [](ARR_ReceptorCapabilities& c) {
    c.apc_ReceptorFixedMemory = true;
    c.apc_MaxSimultFaces = 1;
  }, err.get()));
  AP_DocumentHandle* d = AP_document_start(t.r, 1, err.get());
  AP_FaceHandle* first = AP_face_create(d, 1, err.get(), nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(first, nullptr);
  std::atomic<bool> second_made{false};
  std::thread th([&] {
    GER_InstWithDiag local;
    GER_with_diag_init(&local);
    AP_FaceHandle* second = AP_face_create(d, 2, &local.gid_Base, nullptr, nullptr, nullptr, nullptr);
    second_made = second != nullptr;
    if (second) AP_face_release(second);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_made.load());  // still waiting for the only handle
  AP_face_release(first);
  th.join();
  EXPECT_TRUE(second_made.load());
  AP_document_release(d);
  t.destroy();
}

}  // namespace

namespace {

TEST(Apcr, ColourClassesAreReportedOncePerPage) {
  Engine e(false);
  TestReceptor t;
  Holder err;
  ASSERT_TRUE(t.create(e, err.get()));
  AP_DocumentHandle* d = AP_document_start(t.r, 1, err.get());
  AP_FaceHandle* f = AP_face_create(d, 1, err.get(), nullptr, nullptr, nullptr, nullptr);
  int store;  // stands for the canvas's face store
  auto* fs = reinterpret_cast<AR_FaceStore*>(&store);
  ARR_Canvas face{}, band{};
  face.acv_FaceStore = band.acv_FaceStore = fs;
  face.acv_FaceIndex = 1;
  band.acv_FaceIndex = 2;
  face.acv_BandCount = 3;  // a page of three bands: nothing at the face's attach
  EXPECT_TRUE(AP_face_attach_canvas(f, &face));
  for (uint32_t id = 0; id < 3; ++id) {
    AP_FaceHandle* b = AP_band_create(f, id, err.get(), nullptr);
    EXPECT_TRUE(AP_band_attach_canvas(b, &band));
    EXPECT_EQ(t.host.reports.size(), id == 2 ? 1u : 0u) << id;
    EXPECT_TRUE(AP_band_finish_canvas(b));
    AP_face_release(b);
  }
  EXPECT_TRUE(AP_face_finish_canvas(f));
  // A face delivered whole reports at its own attach; a band under it reports too,
  // since the fillmap format is 3 and the face has no band count.
  face.acv_BandCount = 0;
  EXPECT_TRUE(AP_face_attach_canvas(f, &face));
  EXPECT_EQ(t.host.reports, (std::vector<uint32_t>{2, 1}));
  AP_FaceHandle* b = AP_band_create(f, 0, err.get(), nullptr);
  EXPECT_TRUE(AP_band_attach_canvas(b, &band));
  EXPECT_EQ(t.host.reports, (std::vector<uint32_t>{2, 1, 2}));
  AP_band_finish_canvas(b);
  AP_face_release(b);
  AP_face_finish_canvas(f);
  AP_face_release(f);
  AP_document_release(d);
  t.destroy();
}

}  // namespace

namespace {

TEST(Apcr, FillmapDumpOpensOnlyFromLevelOne) {
  TIMM_Inst* a = TIMM_create(nullptr, 0, 8, "dump");
  const std::string prefix = testing::TempDir() + "/";
  EXPECT_EQ(apcr_fillmap_dump_open(prefix.c_str(), "page", TIMM_get_gmm(a), 3, 0), nullptr);
  GIO_Stream* s = apcr_fillmap_dump_open(prefix.c_str(), "page", TIMM_get_gmm(a), 3, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(GIO_write(s, "x", 1, 1), 1u);
  EXPECT_EQ(GIO_close(s), 0);
  const std::string path = prefix + "page_3.fmdump";
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fgetc(f), 'x');
  std::fclose(f);
  std::remove(path.c_str());
  TIMM_destroy(a);
}

}  // namespace
