/*
 * Overwrites chosen tensors of a generated GigaAM file so that the weights alone decide the
 * decoded tokens. gigaam_scripted_gguf settles the fixture, builds the file with gigaam_gguf and
 * passes it to script_ctc or script_rnnt, which replace tensors in place. Both index flat arrays
 * by the fixture's sizes, so the fixture given to them must be the one the file was built from.
 */
#include "kit/gigaam_scripted/gigaam_scripted.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace testkit {
namespace {

// The length is the product of the tensor's extents, so the result fits the named tensor whatever
// its shape and can be edited and written back.
std::vector<float> zeros(const GgufBuilder& b, const std::string& name) {
  size_t n = 1;
  for (int64_t e : b.extents(name)) n *= static_cast<size_t>(e);
  return std::vector<float>(n, 0.0f);
}

void zero(GgufBuilder& b, const std::string& name) { b.replace_values(name, zeros(b, name)); }

// Zeroing the last layer of each sublayer makes its branch add nothing to the residual path. The
// closing norm gets scale 1 and shift 0, so it still normalises but favours no channel.
void pass_through_blocks(GgufBuilder& b, const GigaamFixture& f) {
  char name[96];
  for (int l = 0; l < f.layers; ++l) {
    for (const char* s : {"ff1.linear2.weight", "ff1.linear2.bias", "ff2.linear2.weight", "ff2.linear2.bias",
                          "attn.linear_out.weight", "attn.linear_out.bias", "conv.pointwise2.weight",
                          "conv.pointwise2.bias"}) {
      std::snprintf(name, sizeof name, "enc.blocks.%d.%s", l, s);
      zero(b, name);
    }
    for (const char* s : {"norm_out.weight"}) {
      std::snprintf(name, sizeof name, "enc.blocks.%d.%s", l, s);
      b.replace_values(name, std::vector<float>(static_cast<size_t>(f.d_model), 1.0f));
    }
    std::snprintf(name, sizeof name, "enc.blocks.%d.norm_out.bias", l);
    zero(b, name);
  }
}

void script_ctc(GgufBuilder& b, const GigaamFixture& f, GigaamScript script) {
  const size_t d = static_cast<size_t>(f.d_model), K = static_cast<size_t>(f.subs_kernel),
               C = static_cast<size_t>(f.classes);
  zero(b, "enc.pre_encode.conv.0.weight");
  b.replace_values("enc.pre_encode.conv.0.bias", std::vector<float>(d, 1.0f));
  // conv 2 weight [K, d_in, d_out]: element (k, i, o) at (o * d + i) * K + k.
  std::vector<float> w2 = zeros(b, "enc.pre_encode.conv.2.weight");
  // The d weights of 1/d sum to 1 over inputs that are all 1, so a channel reads 1 where its tap
  // lies on a frame and 0 where it lies on padding.
  for (size_t i = 0; i < d; ++i) {
    w2[(0 * d + i) * K + 0] = 1.0f / static_cast<float>(d);
    w2[(1 * d + i) * K + (K - 1)] = 1.0f / static_cast<float>(d);
  }
  b.replace_values("enc.pre_encode.conv.2.weight", w2);
  zero(b, "enc.pre_encode.conv.2.bias");
  pass_through_blocks(b, f);
  // After the norm: channel 1 high at the first frame, channel 0 at the last.
  std::vector<float> w = zeros(b, "head.ctc.weight"), bias(C, 0.0f);
  const size_t blank = C - 1;
  // Every script but kAllBlank, kChain included, gets the two-word head. For kAllBlank the weights
  // stay zero and the bias alone decides.
  if (script == GigaamScript::kAllBlank) {
    bias[blank] = 100.0f;
  } else {
    // Each word scores twice the difference of the two channels. On a middle frame they are equal,
    // so both words score 0 and lose to the blank's 2; a word wins once its channel leads by more
    // than 1.
    w[kGigaamPrivet * d + 1] = 2.0f;
    w[kGigaamPrivet * d + 0] = -2.0f;
    w[kGigaamMir * d + 0] = 2.0f;
    w[kGigaamMir * d + 1] = -2.0f;
    bias[blank] = 2.0f;
  }
  b.replace_values("head.ctc.weight", w);
  b.replace_values("head.ctc.bias", bias);
}

void script_rnnt(GgufBuilder& b, const GigaamFixture& f, GigaamScript script) {
  const int H = f.pred_hidden, J = f.joint_hidden, V = f.classes;
  const int start = H - 1;  // the predictor dimension of the start state
  const int blank = V - 1;
  zero(b, "joint.enc.weight");
  zero(b, "joint.enc.bias");
  // Token k (below H - 1) sets dimension k of the LSTM input to 10.
  std::vector<float> embed(static_cast<size_t>(V) * H, 0.0f);
  // Tokens from H - 1 up keep a zero row and so look like the start state. With H = 16 that is
  // token 15 and above, after which kChain begins again at 1.
  for (int k = 0; k < V && k < start; ++k) embed[static_cast<size_t>(k) * H + k] = 10.0f;
  b.replace_values("pred.embed.weight", embed);
  for (int l = 0; l < f.pred_layers; ++l) {
    const std::string p = "pred.lstm." + std::to_string(l) + ".";
    // The rows come in four blocks of H: input, forget, cell and output gate. A token's 10 leaves
    // layer 0 as about tanh(1) = 0.76; the weight 4 in later layers lifts that to about 3, which
    // saturates tanh again, so depth does not fade the signal.
    std::vector<float> wx(static_cast<size_t>(4 * H) * H, 0.0f), bias(static_cast<size_t>(4 * H), 0.0f);
    for (int j = 0; j < H; ++j) {
      wx[static_cast<size_t>(2 * H + j) * H + j] = l == 0 ? 1.0f : 4.0f;  // cell gate follows the input
      bias[static_cast<size_t>(j)] = 30.0f;                               // input gate open
      bias[static_cast<size_t>(H + j)] = -30.0f;                          // forget gate closed
      bias[static_cast<size_t>(3 * H + j)] = 30.0f;                       // output gate open
    }
    b.replace_values(p + "Wx", wx);
    zero(b, p + "Wh");
    b.replace_values(p + "bias", bias);
  }
  // Joint: z = ReLU(10 g + b): dimension k for token k, `start` for no token.
  std::vector<float> wp(static_cast<size_t>(J) * H, 0.0f), bp(static_cast<size_t>(J), 0.0f);
  for (int j = 0; j < start && j < J; ++j) wp[static_cast<size_t>(j) * H + j] = 10.0f;
  // Any token pushes the start dimension far below zero (1 - 7.6), where ReLU cuts it to 0; with
  // no token the bias leaves it at 1. The index needs joint_hidden to be at least pred_hidden.
  for (int j = 0; j < start; ++j) wp[static_cast<size_t>(start) * H + j] = -10.0f;
  bp[static_cast<size_t>(start)] = 1.0f;
  b.replace_values("joint.pred.weight", wp);
  b.replace_values("joint.pred.bias", bp);
  auto next = [&](int state) -> int {  // state: token id, or -1 for the start
    switch (script) {
      case GigaamScript::kAllBlank: return blank;
      // The result stays within 1 to V - 2 and so is never the blank. With V = 10, token 8 leads
      // back to 1.
      case GigaamScript::kChain: return state < 0 ? 1 : (state % (V - 2)) + 1;
      case GigaamScript::kPrivetMir: break;
    }
    if (state < 0) return kGigaamPrivet;
    if (state == kGigaamPrivet) return kGigaamMir;
    return blank;
  };
  std::vector<float> wo(static_cast<size_t>(V) * J, 0.0f);
  // Leaves out the blank, which is never a predictor state, and the start dimension, which has its
  // own entry.
  const int states = start < V - 1 ? start : V - 1;
  wo[static_cast<size_t>(next(-1)) * J + start] = 5.0f;
  // Each state's column holds a single 5, in the row of its next class, so that class is the only
  // one scoring above 0.
  for (int s = 0; s < states; ++s) wo[static_cast<size_t>(next(s)) * J + s] = 5.0f;
  b.replace_values("joint.out.weight", wo);
  zero(b, "joint.out.bias");
}

}  // namespace

GigaamFixture gigaam_script_fixture(GigaamHead head, bool wide) {
  GigaamFixture f;
  f.head = head;
  f.pred_hidden = 16;
  f.joint_hidden = 16;
  if (wide) {
    f.d_model = 128;
    f.heads = 2;
    f.d_ff = 64;
  }
  return f;
}

GgufBuilder gigaam_scripted_gguf(GigaamHead head, GigaamScript script, const GigaamFixture& fixture) {
  GigaamFixture f = fixture;
  f.head = head;
  // Each scripted token needs its own dimension below H - 1, so a narrow predictor is widened.
  // joint_hidden is changed only along with it; a fixture already 16 wide keeps its own value.
  if (head == GigaamHead::kRnnt && f.pred_hidden < 16) f.pred_hidden = f.joint_hidden = 16;
  GgufBuilder b = gigaam_gguf(f);
  if (head == GigaamHead::kCtc)
    script_ctc(b, f, script);
  else
    script_rnnt(b, f, script);
  return b;
}

}  // namespace testkit
