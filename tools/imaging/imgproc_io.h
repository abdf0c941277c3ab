// Image files of rariva-imgproc: PNG or JPEG in, PNG out, 8-bit R, G, B rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

bool ReadPng(const std::string& path, Image* out);
bool ReadJpeg(const std::string& path, Image* out);
bool WritePng(const std::string& path, const Image& im);
// A whole file (an option blob); false, said on stderr, when it cannot be read.
bool ReadBlob(const std::string& path, std::vector<uint8_t>* out);
// The file name without folder and extension.
std::string Stem(const std::string& path);

// rariva-imgproc noise IMAGE --method block|filter --scale P [--out FOLDER]
int NoiseCommand(int argc, char** argv);
// rariva-imgproc pattern IMAGE --kind K --size S --step T [--landscape] [--gray] [--band N] [--out FOLDER]
int PatternCommand(int argc, char** argv);
// rariva-imgproc photo IMAGE --mode table|sharpen LEVEL|smooth|tint HUE [--blob FILE] [--dpi E] [--out FOLDER]
int PhotoCommand(int argc, char** argv);
