// A settings fixture with a printer context open on the test printer for each test, and
// device modes the driver hands out (GlobalAlloc'd) freed when they go out of scope.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "driver/settings/devmode.h"
#include "driver/settings/printer_context.h"
#include "platform/win_base.h"
#include "tests/driver/settings/settings_fixture.h"

struct GlobalDeleter {
  void operator()(void* p) const {
    if (p != nullptr) GlobalFree(p);
  }
};
using DevmodePtr = std::unique_ptr<DriverDevmode, GlobalDeleter>;

class ContextFixture : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    context_ = CreatePrinterContext(printer_);
    ASSERT_NE(context_, nullptr);
  }
  void TearDown() override {
    DestroyPrinterContext(context_);
    SettingsFixture::TearDown();
  }
  // A fresh context: caches are never refreshed.
  void Renew() {
    DestroyPrinterContext(context_);
    context_ = CreatePrinterContext(printer_);
  }
  PrinterContext* context_ = nullptr;
};
