#include "net/download_tree_win.h"

#include <vector>

namespace kaldo::download {

tree::ProvedTree* DownloadTree::at(const std::wstring& root) noexcept {
  try {
    std::lock_guard lock(mutex_);
    if (tree_.isOpen() && root_ == root) return &tree_;
    names_.clear();
    root_.clear();
    if (!tree_.open(root).ok()) return nullptr;
    root_ = root;
    return &tree_;
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<const std::set<std::wstring>> DownloadTree::folder(std::wstring_view place) noexcept {
  try {
    // Asked again by path before each use: a folder swapped for a link
    // since the run proved it is refused here.
    if (!tree_.isOpen() || !tree_.folder(place, true).ok()) return nullptr;
    {
      std::lock_guard lock(mutex_);
      const auto found = names_.find(place);
      if (found != names_.end()) return found->second;
    }
    std::vector<tree::Child> children;
    if (!tree_.list(place, children).ok()) return nullptr;
    auto names = std::make_shared<std::set<std::wstring>>();
    for (tree::Child& child : children) names->insert(std::move(child.name));
    std::lock_guard lock(mutex_);
    // Two workers may list the same folder at once: the first list stays.
    return names_.emplace(std::wstring(place), std::move(names)).first->second;
  } catch (...) {
    return nullptr;
  }
}

void DownloadTree::noteCreated(std::wstring_view place, const std::wstring& name) noexcept {
  try {
    std::lock_guard lock(mutex_);
    const auto found = names_.find(place);
    if (found == names_.end() || found->second->count(name)) return;
    // Copied: a caller may still read the set it was handed.
    auto names = std::make_shared<std::set<std::wstring>>(*found->second);
    names->insert(name);
    found->second = std::move(names);
  } catch (...) {
  }
}

}  // namespace kaldo::download
