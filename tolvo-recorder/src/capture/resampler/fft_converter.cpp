/*
 * Converts sample rates by filtering and resizing spectra. `create` fixes the unit lengths, the
 * FFT plans and the filter's spectrum; after that, process_block queues 1024 frames per channel
 * and calls run_unit once a whole unit is waiting. Two things carry over between calls: the FIFO's
 * unused input and the overlap, the tail of the last unit's output. Both belong to one continuous
 * signal, so `reset` must come between unrelated ones.
 */
#include "capture/resampler/fft_converter.hpp"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <format>
#include <numbers>
#include <numeric>

namespace tolvo_recorder {
namespace {

// Blackman-Harris (four terms), sidelobes near -92 dB.
double blackman_harris(double x) {
  // `x` is the position in the window, from 0 to 1. The terms add up to 1 at x = 0.5 and to
  // 0.00006 at the ends.
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  const double t = 2 * std::numbers::pi * x;
  return a0 - a1 * std::cos(t) + a2 * std::cos(2 * t) - a3 * std::cos(3 * t);
}

}  // namespace

std::expected<std::unique_ptr<FftConverter>, std::string> FftConverter::create(
    std::uint32_t input_rate, std::uint32_t output_rate, std::uint16_t channels) {
  if (input_rate == 0 || output_rate == 0)
    return std::unexpected(
        std::format("sample rates must be non-zero (input {} Hz, output {} Hz)", input_rate, output_rate));
  std::unique_ptr<FftConverter> c(new FftConverter());
  const std::uint64_t g = std::gcd(input_rate, output_rate);
  const std::uint64_t in_unit = input_rate / g, out_unit = output_rate / g;
  // Units are the smallest whole multiple of the reduced ratio with at least 1024 input frames.
  // For 48000 to 16000 Hz the ratio is 3:1, k = 1026 / 3 = 342, so ni = 1026 and no = 342. As ni
  // is never below the block size, one block completes at most one unit.
  const std::uint64_t k = std::max<std::uint64_t>(1, (kConverterBlock + in_unit - 1) / in_unit);
  // Checked in 64 bits before narrowing; the doubled lengths then fit the int that kiss_fftr_alloc
  // takes.
  if (k * in_unit > (1u << 28) || k * out_unit > (1u << 28))
    return std::unexpected(std::format("FFT lengths for {} Hz to {} Hz are too large", input_rate,
                                       output_rate));
  c->fi_ = input_rate;
  c->fo_ = output_rate;
  c->ni_ = static_cast<std::uint32_t>(k * in_unit);
  c->no_ = static_cast<std::uint32_t>(k * out_unit);
  c->channels_ = channels;
  c->forward_ = kiss_fftr_alloc(static_cast<int>(2 * c->ni_), 0, nullptr, nullptr);
  c->inverse_ = kiss_fftr_alloc(static_cast<int>(2 * c->no_), 1, nullptr, nullptr);
  if (!c->forward_ || !c->inverse_)
    return std::unexpected(std::format("cannot build FFTs of lengths {} and {}", 2 * c->ni_, 2 * c->no_));

  const std::uint32_t ni = c->ni_, no = c->no_;
  c->time_in_.assign(2 * std::size_t(ni), 0.0f);
  c->time_out_.assign(2 * std::size_t(no), 0.0f);
  c->spec_in_.assign(2 * (std::size_t(ni) + 1), 0.0f);
  c->spec_out_.assign(2 * (std::size_t(no) + 1), 0.0f);
  // Before a block the FIFO holds fewer than ni frames, so room for ni plus one block is enough.
  c->fifo_.assign(std::size_t(channels) * (ni + kConverterBlock), 0.0f);
  c->overlap_.assign(std::size_t(channels) * no, 0.0f);

  // The low-pass: ni taps centred at ni / 2, cut a little below the lower
  // Nyquist frequency, normalised to unit gain at DC.
  const double cutoff = 0.45 * std::min(input_rate, output_rate);  // Hz
  const double fc = cutoff / input_rate;                            // cycles per input sample
  // Centring the taps delays the signal by ni / 2 input frames, which is the no / 2 output frames
  // that delay() reports.
  const double centre = ni / 2.0;
  std::vector<double> h(ni);
  double sum = 0;
  for (std::uint32_t n = 0; n < ni; ++n) {
    const double t = n - centre;
    // At t = 0 the quotient would be 0 / 0; 2 * fc is its limit.
    const double sinc = t == 0 ? 2 * fc : std::sin(2 * std::numbers::pi * fc * t) / (std::numbers::pi * t);
    h[n] = sinc * blackman_harris((n + 0.5) / ni);
    sum += h[n];
  }
  // The forward and inverse transforms are unnormalised: fold 1 / (2 ni) in.
  const double scale = 1.0 / (sum * 2.0 * ni);
  for (std::uint32_t n = 0; n < ni; ++n) c->time_in_[n] = static_cast<float>(h[n] * scale);
  std::vector<kiss_fft_cpx> spectrum(ni + 1);
  kiss_fftr(static_cast<kiss_fftr_cfg>(c->forward_), c->time_in_.data(), spectrum.data());
  c->filter_re_.resize(ni + 1);
  c->filter_im_.resize(ni + 1);
  for (std::uint32_t b = 0; b <= ni; ++b) {
    c->filter_re_[b] = spectrum[b].r;
    c->filter_im_[b] = spectrum[b].i;
  }
  std::fill(c->time_in_.begin(), c->time_in_.end(), 0.0f);
  return c;
}

FftConverter::~FftConverter() {
  kiss_fftr_free(forward_);
  kiss_fftr_free(inverse_);
}

// The work buffers need no clearing, since run_unit overwrites them before reading.
void FftConverter::reset() {
  fifo_fill_ = 0;
  std::fill(fifo_.begin(), fifo_.end(), 0.0f);
  std::fill(overlap_.begin(), overlap_.end(), 0.0f);
}

std::uint32_t FftConverter::process_block(std::span<const float> frames, std::span<float> out) {
  const std::size_t per_channel = std::size_t(ni_) + kConverterBlock;
  const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(frames.size() / channels_, kConverterBlock));
  for (std::uint16_t ch = 0; ch < channels_; ++ch) {
    float* fifo = fifo_.data() + ch * per_channel + fifo_fill_;
    for (std::uint32_t i = 0; i < n; ++i) fifo[i] = frames[std::size_t(i) * channels_ + ch];
    // A short block still counts as 1024 frames, so the tail is cleared of old samples.
    std::fill(fifo + n, fifo + kConverterBlock, 0.0f);
  }
  fifo_fill_ += kConverterBlock;
  // With ni = 1026 the first block leaves 1024 waiting and produces nothing; the second makes
  // 2048, runs one unit and leaves 1022.
  if (fifo_fill_ < ni_) return 0;
  run_unit(out);
  return no_;
}

void FftConverter::run_unit(std::span<float> out) {
  const std::size_t per_channel = std::size_t(ni_) + kConverterBlock;
  // Bins are equally wide on both sides, because ni / no equals the rate ratio. Going down, bins
  // above no are dropped; going up, those above ni stay zero.
  const std::uint32_t bins = std::min(ni_, no_);
  auto* in_spec = reinterpret_cast<kiss_fft_cpx*>(spec_in_.data());
  auto* out_spec = reinterpret_cast<kiss_fft_cpx*>(spec_out_.data());
  for (std::uint16_t ch = 0; ch < channels_; ++ch) {
    float* fifo = fifo_.data() + ch * per_channel;
    std::copy(fifo, fifo + ni_, time_in_.begin());
    // ni samples through ni taps give 2 * ni - 1 values, so with this padding the circular
    // convolution does not wrap around.
    std::fill(time_in_.begin() + ni_, time_in_.end(), 0.0f);
    kiss_fftr(static_cast<kiss_fftr_cfg>(forward_), time_in_.data(), in_spec);
    std::fill(spec_out_.begin(), spec_out_.end(), 0.0f);
    for (std::uint32_t b = 0; b <= bins; ++b) {
      const float re = in_spec[b].r * filter_re_[b] - in_spec[b].i * filter_im_[b];
      const float im = in_spec[b].r * filter_im_[b] + in_spec[b].i * filter_re_[b];
      out_spec[b].r = re;
      out_spec[b].i = im;
    }
    kiss_fftri(static_cast<kiss_fftr_cfg>(inverse_), out_spec, time_out_.data());
    float* overlap = overlap_.data() + std::size_t(ch) * no_;
    for (std::uint32_t i = 0; i < no_; ++i)
      out[std::size_t(i) * channels_ + ch] = time_out_[i] + overlap[i];
    // The second half is the filter's tail, which the next unit adds to its first half.
    std::copy(time_out_.begin() + no_, time_out_.end(), overlap);
    // Keep what the unit did not take.
    std::copy(fifo + ni_, fifo + fifo_fill_, fifo);
  }
  // Lowered after the loop, since every channel's copy above needs the old fill.
  fifo_fill_ -= ni_;
}

}  // namespace tolvo_recorder
