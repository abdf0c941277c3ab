// A photo-correction context owned by a test: destroyed at the end of the scope unless a
// test has left it invalid or merged it away.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "driver/imaging/photo_corr.h"

struct PhotoContextDeleter {
  void operator()(PhotoCorrContext* c) const {
    if (c != nullptr && c->magic == kPhotoCorrMagic && (c->state & kPhotoCorrCreated) != 0) PhotoCorrDestroy(c);
  }
};
using Context = std::unique_ptr<PhotoCorrContext, PhotoContextDeleter>;

inline Context Make() {
  PhotoCorrContext* c = nullptr;
  EXPECT_EQ(PhotoCorrCreate(&c), 0);
  return Context(c);
}
