/*
 * Tests the COM layer with two bidi classes: apartments, object creation, reference counts, task
 * memory and injected failures. The fixture records how many blocks and objects exist before a
 * test and demands the same numbers afterwards, so each test has to free, release and uninitialise
 * what it took. Methods are called through lpVtbl with the object as the first argument. An
 * exchange runs in a fixed order: initialise, create, bind the device, fill the request, send,
 * then read the output.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/ole/win_com.h"
#include "platform/spooler/bidi_testing.h"

namespace {

// Resets the state shared by the tests and turns leaks into failures. The counts are compared with
// a starting value, not with zero.
class Com : public ::testing::Test {
 protected:
  void SetUp() override {
    RarivaComReset();
    RarivaBidiReset();
    blocks_ = RarivaComOutstandingBlocks();
    objects_ = RarivaComLiveObjects();
  }
  void TearDown() override {
    // Catches a missing CoUninitialize. The checks come before the reset so that it cannot hide a
    // leak.
    EXPECT_EQ(RarivaComInitDepth(), 0u);
    EXPECT_EQ(RarivaComOutstandingBlocks(), blocks_);
    EXPECT_EQ(RarivaComLiveObjects(), objects_);
    RarivaComReset();
  }
  DWORD blocks_ = 0;
  DWORD objects_ = 0;
};

TEST_F(Com, ApartmentsNestInOneModelAndRefuseTheOther) {
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  EXPECT_EQ(RarivaComApartment(), kRarivaApartmentSingle);
  // S_FALSE is still a success and deepens the nesting to 2. The refused change of model does not
  // count, so two calls of CoUninitialize balance this thread.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  EXPECT_EQ(RarivaComInitDepth(), 2u);
  // Another thread has an apartment of its own.
  std::thread([] {
    EXPECT_EQ(RarivaComApartment(), kRarivaApartmentNone);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(RarivaComApartment(), kRarivaApartmentMulti);
    CoUninitialize();
  }).join();
  CoUninitialize();
  CoUninitialize();
  EXPECT_EQ(RarivaComApartment(), kRarivaApartmentNone);
  EXPECT_EQ(RarivaComUnbalanced(), 0u);
  // One call too many is recorded as unbalanced and leaves the depth at 0, which TearDown checks.
  CoUninitialize();
  EXPECT_EQ(RarivaComUnbalanced(), 1u);
}

TEST_F(Com, BidiObjectsNeedAnApartmentAndCountTheirReferences) {
  // Starts non-null to show that a failed creation clears the output.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(&CLSID_BidiSpl, nullptr, CLSCTX_INPROC_SERVER, &IID_IBidiSpl, &object),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(object, nullptr);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  // The class exists but does not offer this interface. No object may be left behind, which the
  // live count of two further down confirms.
  EXPECT_EQ(CoCreateInstance(&CLSID_BidiSpl, nullptr, CLSCTX_INPROC_SERVER, &IID_IBidiRequest, &object),
            E_NOINTERFACE);
  ASSERT_EQ(CoCreateInstance(&CLSID_BidiSpl, nullptr, CLSCTX_INPROC_SERVER, &IID_IBidiSpl, &object), S_OK);
  auto* spl = static_cast<IBidiSpl*>(object);
  ASSERT_EQ(CoCreateInstance(&CLSID_BidiRequest, nullptr, CLSCTX_INPROC_SERVER, &IID_IBidiRequest, &object), S_OK);
  auto* request = static_cast<IBidiRequest*>(object);
  EXPECT_EQ(RarivaComLiveObjects(), objects_ + 2);
  // A new object starts with one reference, so AddRef reports 2 and Release goes back to 1.
  EXPECT_EQ(spl->lpVtbl->AddRef(spl), 2u);
  EXPECT_EQ(spl->lpVtbl->Release(spl), 1u);
  // Sending needs a bound device; the request's data come back as task memory.
  EXPECT_EQ(spl->lpVtbl->SendRecv(spl, u"Get", request), E_FAIL);
  // The number 7 as four little-endian bytes.
  const BYTE value[] = {7, 0, 0, 0};
  ASSERT_TRUE(RarivaBidiSetStatus(u"P", 5, 1, 0, value, 4));
  ASSERT_EQ(spl->lpVtbl->BindDevice(spl, u"P", BIDI_ACCESS_USER), S_OK);
  // The input is an array of 32-bit ids, so two of them make 8 bytes.
  const uint32_t ids[] = {5, 6};
  ASSERT_EQ(request->lpVtbl->SetSchema(request, u"\\Printer.Mirel.VQ.Info.PrinterStatus:Value"), S_OK);
  ASSERT_EQ(request->lpVtbl->SetInputData(request, BIDI_BLOB, reinterpret_cast<const BYTE*>(ids), 8), S_OK);
  ASSERT_EQ(spl->lpVtbl->SendRecv(spl, u"Get", request), S_OK);
  DWORD count = 0;
  ASSERT_EQ(request->lpVtbl->GetEnumCount(request, &count), S_OK);
  EXPECT_EQ(count, 1u);  // id 6 has no value
  LPWSTR schema = nullptr;
  DWORD type = 0;
  BYTE* data = nullptr;
  ULONG size = 0;
  ASSERT_EQ(request->lpVtbl->GetOutputData(request, 0, &schema, &type, &data, &size), S_OK);
  EXPECT_EQ(type, BIDI_BLOB);
  // A head of seven 32-bit words takes 28 bytes and the value 4 more. head[5] gives the offset of
  // the value and head[6] its length, so the 7 is found at data[28].
  ASSERT_EQ(size, 32u);
  uint32_t head[7];
  // Copied out because the bytes come without a promise of alignment for 32-bit reads.
  std::memcpy(head, data, sizeof head);
  EXPECT_EQ(head[2], 5u);
  EXPECT_EQ(head[4], 1u);
  EXPECT_EQ(head[5], 28u);
  EXPECT_EQ(head[6], 4u);
  EXPECT_EQ(data[28], 7);
  // The schema and the data are separate blocks that now belong to the caller.
  EXPECT_EQ(RarivaComOutstandingBlocks(), blocks_ + 2);
  CoTaskMemFree(schema);
  CoTaskMemFree(data);
  int not_ours = 0;
  // A pointer that was not allocated as task memory is counted as a bad free instead of being
  // released.
  CoTaskMemFree(&not_ours);
  EXPECT_EQ(RarivaComBadFrees(), 1u);
  EXPECT_EQ(spl->lpVtbl->UnbindDevice(spl), S_OK);
  // Zero means that the last reference is gone. The objects are released before the apartment is
  // left.
  EXPECT_EQ(request->lpVtbl->Release(request), 0u);
  EXPECT_EQ(spl->lpVtbl->Release(spl), 0u);
  CoUninitialize();
}

TEST_F(Com, InjectedCreationFailuresNameOneClass) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  // Affects this class alone: the other one can still be created below.
  RarivaComFailCreate(&CLSID_BidiRequest, E_OUTOFMEMORY);
  void* object = nullptr;
  EXPECT_EQ(CoCreateInstance(&CLSID_BidiRequest, nullptr, CLSCTX_INPROC_SERVER, &IID_IBidiRequest, &object),
            E_OUTOFMEMORY);
  ASSERT_EQ(CoCreateInstance(&CLSID_BidiSpl, nullptr, CLSCTX_INPROC_SERVER, &IID_IBidiSpl, &object), S_OK);
  static_cast<IBidiSpl*>(object)->lpVtbl->Release(static_cast<IBidiSpl*>(object));
  // A null class ends the injection, so the creation that failed before now succeeds.
  RarivaComFailCreate(nullptr, S_OK);
  ASSERT_EQ(CoCreateInstance(&CLSID_BidiRequest, nullptr, CLSCTX_INPROC_SERVER, &IID_IBidiRequest, &object), S_OK);
  static_cast<IBidiRequest*>(object)->lpVtbl->Release(static_cast<IBidiRequest*>(object));
  CoUninitialize();
}

}  // namespace
