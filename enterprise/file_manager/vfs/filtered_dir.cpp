#include "enterprise/file_manager/vfs/filtered_dir.h"

namespace FileManagement {

namespace filtered_dir_cpp { namespace {

const unsigned short kFilteredDirDot[] = {'.', 0};

// A new handle on the real root, or null.
std::unique_ptr<i_dir> FilteredDirReopen(i_dir* root) {
  if (!root) return nullptr;
  return std::unique_ptr<i_dir>(root->OpenDir(kFilteredDirDot));
}

// A filtered directory below the filtered root: it keeps a handle of its own
// on the real root, so it can make the root again whoever else is gone.
class FilteredDirWithRoot : public RootDir<FilteredDir> {
 public:
  FilteredDirWithRoot(std::unique_ptr<i_dir> dir, std::unique_ptr<i_dir> nativeRoot)
      : RootDir<FilteredDir>(std::move(dir)), m_nativeRoot(std::move(nativeRoot)) {}
  ~FilteredDirWithRoot() override;

  std::unique_ptr<i_dir> WrapIDir(std::unique_ptr<i_dir> dir) override {
    return std::make_unique<FilteredDirWithRoot>(std::move(dir), FilteredDirReopen(m_nativeRoot.get()));
  }
  std::unique_ptr<i_dir> CreateRoot() override;

  i_dir* GetNativeRoot() const { return m_nativeRoot.get(); }

 private:
  std::unique_ptr<i_dir> m_nativeRoot;
};

// The virtual root: the wrapped root shown without a path.
class FilteredRootDir : public FilteredDirWithRoot {
 public:
  // The native handle is opened before the root is taken over, so an error
  // of that open reaches the new directory with the root's own.
  static std::unique_ptr<i_dir> Create(std::unique_ptr<i_dir> root) {
    std::unique_ptr<i_dir> handle = FilteredDirReopen(root.get());
    return std::unique_ptr<i_dir>(new FilteredRootDir(std::move(root), std::move(handle)));
  }
  ~FilteredRootDir() override;

  const unsigned short* FullPath() override { return nullptr; }
  bool IsPathRoot() const override { return IsRoot(); }
  bool IsRoot() const override { return true; }

 private:
  FilteredRootDir(std::unique_ptr<i_dir> root, std::unique_ptr<i_dir> handle)
      : FilteredDirWithRoot(std::move(root), std::move(handle)) {}
};

FilteredDirWithRoot::~FilteredDirWithRoot() = default;
FilteredRootDir::~FilteredRootDir() = default;

std::unique_ptr<i_dir> FilteredDirWithRoot::CreateRoot() {
  return FilteredRootDir::Create(FilteredDirReopen(m_nativeRoot.get()));
}

bool FilteredDirPathIsEmpty(const unsigned short* path) { return !path || !path[0]; }

} }  // namespace filtered_dir_cpp

// --- FilteredDir -------------------------------------------------------------------

FilteredDir::FilteredDir(std::unique_ptr<i_dir> dir) : DirDelegateBase(std::move(dir)) {}

FilteredDir::~FilteredDir() = default;

std::unique_ptr<i_dir::iterator> FilteredDir::WrapIter(std::unique_ptr<i_dir::iterator> it) {
  return std::make_unique<FilteredIterator>(std::move(it));
}

std::unique_ptr<i_dir> FilteredDir::WrapIDir(std::unique_ptr<i_dir> dir) {
  return CreateFilteredDir(std::move(dir));
}

std::unique_ptr<i_dir> FilteredDir::CreateRoot() {
  if (!GetImpl()) {
    SetError(DelegateUnsupported(COMMON_LOCATION));
    return nullptr;
  }
  return std::unique_ptr<i_dir>(OpenDir(filtered_dir_cpp::kFilteredDirDot));
}

// --- RootDir<FilteredDir> ------------------------------------------------------------

RootDir<FilteredDir>::RootDir(std::unique_ptr<i_dir> dir) : FilteredDir(std::move(dir)) {}

RootDir<FilteredDir>::~RootDir() = default;

i_dir* RootDir<FilteredDir>::OpenDir(const unsigned short* name) {
  std::unique_ptr<i_dir> result(FilteredDir::OpenDir(name));
  if (!result) return nullptr;
  if (result->PeekError().Failed()) return nullptr;
  if (filtered_dir_cpp::FilteredDirPathIsEmpty(result->FullPath())) return CreateRoot().release();
  return result.release();
}

const unsigned short* RootDir<FilteredDir>::FullPath() { return FilteredDir::FullPath(); }

dir_compare RootDir<FilteredDir>::CompareDir(i_dir* other) {
  if (!other) return DIR_COMPARE_UNRELATED;
  if (!filtered_dir_cpp::FilteredDirPathIsEmpty(FullPath())) return FilteredDir::CompareDir(other);
  return filtered_dir_cpp::FilteredDirPathIsEmpty(other->FullPath()) ? DIR_COMPARE_SAME : DIR_COMPARE_INSIDE;
}

std::unique_ptr<i_dir> RootDir<FilteredDir>::WrapIDir(std::unique_ptr<i_dir> dir) {
  return std::make_unique<RootDir<FilteredDir>>(std::move(dir));
}

std::unique_ptr<i_dir> RootDir<FilteredDir>::CreateRoot() {
  return std::make_unique<RootDir<FilteredDir>>(nullptr);
}

// --- FilteredIterator ------------------------------------------------------------------

FilteredIterator::FilteredIterator(std::unique_ptr<i_dir::iterator> it) : IteratorDelegate(std::move(it)) {
  if (!PeekError().Failed() && !IsItemSupported()) Next();
}

FilteredIterator::~FilteredIterator() = default;

bool FilteredIterator::IsItemSupported() {
  const file_type kind = FileType();
  return kind != kRemoteDriveKind && kind != kNetworkRootKind;
}

void FilteredIterator::Next() {
  for (;;) {
    IteratorDelegate::Next();
    if (PeekError().Failed()) return;
    if (IsItemSupported()) return;
  }
}

// --- makers ------------------------------------------------------------------------------

std::unique_ptr<i_dir> CreateFilteredDir(std::unique_ptr<i_dir> dir) {
  if (!dir) return nullptr;
  return std::make_unique<FilteredDir>(std::move(dir));
}

std::unique_ptr<i_dir> CreateFilteredRootDir(std::unique_ptr<i_dir> root) {
  return filtered_dir_cpp::FilteredRootDir::Create(std::move(root));
}

}  // namespace FileManagement
