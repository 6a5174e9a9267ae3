// A synchronous FFT rate converter. Input arrives in blocks of 1024 frames;
// output leaves in whole units of `output_length` frames. Each unit takes
// `input_length` frames from a per-channel FIFO, filters them with a
// windowed-sinc low-pass in the frequency domain, and resamples by copying
// the spectrum into one of the output length (overlap-add between units).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tolvo_recorder {

inline constexpr std::uint32_t kConverterBlock = 1024;

class FftConverter {
 public:
  static std::expected<std::unique_ptr<FftConverter>, std::string> create(
      std::uint32_t input_rate, std::uint32_t output_rate, std::uint16_t channels);
  ~FftConverter();
  FftConverter(const FftConverter&) = delete;
  FftConverter& operator=(const FftConverter&) = delete;

  std::uint32_t input_length() const { return ni_; }
  std::uint32_t output_length() const { return no_; }
  std::uint32_t delay() const { return no_ / 2; }
  // The most frames one block can produce.
  std::uint32_t max_output() const { return no_; }

  // Runs one block of `frames` (at most 1024, zero-padded to 1024; an empty
  // span is a block of zeros) and writes the produced frames to `out`
  // (room for max_output() frames); returns how many frames it produced.
  std::uint32_t process_block(std::span<const float> frames, std::span<float> out);
  // Back to the initial state: empty FIFOs, zero overlap.
  void reset();

 private:
  FftConverter() = default;
  void run_unit(std::span<float> out);

  std::uint32_t fi_ = 0, fo_ = 0, ni_ = 0, no_ = 0;
  std::uint16_t channels_ = 0;
  void* forward_ = nullptr;  // kiss_fftr_cfg of length 2 * ni
  void* inverse_ = nullptr;  // kiss_fftri cfg of length 2 * no
  std::vector<float> filter_re_, filter_im_;  // ni + 1 bins
  std::vector<float> fifo_;     // channels x (ni + block), per channel
  std::uint32_t fifo_fill_ = 0;
  std::vector<float> overlap_;  // channels x no
  std::vector<float> time_in_;  // 2 * ni
  std::vector<float> time_out_; // 2 * no
  std::vector<float> spec_in_;  // (ni + 1) complex, interleaved re/im
  std::vector<float> spec_out_; // (no + 1) complex
};

}  // namespace tolvo_recorder
