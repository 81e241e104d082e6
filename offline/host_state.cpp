// The host's own bookkeeping of what it hands out: handles (kept after
// disposal, so a second disposal is recognised), the worlds it knows and
// their depths, and the entry every counted callback goes through.
#include <algorithm>
#include <cstdlib>

#include "offline/host_state.h"
#include "offline/pixel_format.h"

namespace quiltora::offline::detail {

PF_Err HostState::enter(HostOperation op, std::string line) {
  const PF_Err planned = account.enter(op);
  if (!line.empty()) log.push_back(std::move(line));
  return planned;
}

PF_Handle HostState::newHandle(uint64_t size) {
  if (size > DEFAULT_ALLOCATION_LIMIT) return nullptr;
  void* data = std::calloc(size == 0 ? 1 : static_cast<size_t>(size), 1);
  if (!data) return nullptr;
  auto block = std::make_unique<HandleBlock>();
  block->data = data;
  block->size = size;
  block->serial = ++handleSerial;
  auto* handle = reinterpret_cast<PF_Handle>(block.get());
  handles.emplace(block.get(), std::move(block));
  return handle;
}

const HandleBlock* HostState::findHandle(PF_Handle handle) const {
  auto it = handles.find(reinterpret_cast<const HandleBlock*>(handle));
  return it == handles.end() ? nullptr : it->second.get();
}

HandleBlock* HostState::liveHandle(PF_Handle handle) {
  auto it = handles.find(reinterpret_cast<const HandleBlock*>(handle));
  return it == handles.end() || it->second->disposed ? nullptr : it->second.get();
}

void HostState::disposeHandle(PF_Handle handle) {
  HandleBlock* block = liveHandle(handle);
  if (!block) return;
  std::free(block->data);
  block->data = nullptr;
  block->disposed = true;
}

bool HostState::excludedHandle(PF_Handle handle) const {
  return handle == globalData || handle == sequenceData ||
         std::find(heldPreRenderData.begin(), heldPreRenderData.end(), handle) != heldPreRenderData.end();
}

std::optional<PixelDepth> HostState::knownDepth(const PF_EffectWorld* world) const {
  if (auto it = worlds.find(world->data); it != worlds.end()) return it->second.image.depth;
  if (auto it = hostWorlds.find(world->data); it != hostWorlds.end()) return it->second;
  return std::nullopt;
}

PixelDepth HostState::depthOf(const PF_EffectWorld* world) const {
  if (auto depth = knownDepth(world)) return *depth;
  return depthOfWorldFlags(world->world_flags);
}

void HostState::registerHostWorld(PF_EffectWorld& world, const HostImage& image) {
  const Image view = image.view();
  world = PF_EffectWorld{};
  world.width = view.width;
  world.height = view.height;
  world.rowbytes = view.rowBytes;
  world.world_flags = worldFlagsOf(view.depth);
  world.data = view.data;
  world.extent_hint = PF_LRect{0, 0, view.width, view.height};
  world.host_world = this;
  if (view.data) hostWorlds[view.data] = view.depth;
}


void HostState::noticeSamples() {
  nextSampleNotice = samplesServed + sampleNoticeEvery;
  if (sampleHandler) sampleHandler(samplesServed);
}

}  // namespace quiltora::offline::detail
