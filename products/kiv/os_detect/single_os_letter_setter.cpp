#include "products/kiv/os_detect/single_os_letter_setter.h"

#include "common/text.h"
#include "fdisk/computer.h"
#include "fdisk/holder.h"
#include "products/kiv/kiv_da/da1.h"
#include "products/kiv/os_detect/os_iterator.h"

namespace kiv {

bool IsLetterValid(int character) { return character >= 'C' && character <= 'Z'; }

Common::Error ObtainLetterFromMountPoint(const wstring& mountPoint, char& letter) {
  if (mountPoint.empty()) return Common::Error(COMMON_LOCATION, kKivNoLetter);
  std::string narrow;
  if (!Common::ConvertToUtf8(narrow, mountPoint.c_str(), mountPoint.size()) || narrow.empty())
    return Common::Error(COMMON_LOCATION, kKivNoLetter);
  letter = narrow[0];
  if (!IsLetterValid(mountPoint[0])) return Common::Error(COMMON_LOCATION, kKivNoLetter);
  return Common::Error();
}

Common::Error FindSingleOsOnComputer(const std::shared_ptr<computer_info>& computer, std::shared_ptr<os_info>& os) {
  std::unique_ptr<os_iterator> it = GetOsIterator(computer.get());
  if (!it || !it->IsValid() || !it->GetOs()) return Common::Error(COMMON_LOCATION, kKivNotSingleOs);
  os = std::shared_ptr<os_info>(it->GetOs()->Clone());
  it->Next();
  if (it->IsValid()) return Common::Error(COMMON_LOCATION, kKivNotSingleOs);
  return Common::Error();
}

void SingleOsLetterSetterImpl::FixFreeLetters(unsigned long& freeLetters) {
  for (const std::shared_ptr<MountedPartition>& mounted : m_mounted) {
    char letter = 0;
    if (!mounted || ObtainLetterFromMountPoint(mounted->GetMountPoint(), letter).Failed()) continue;
    freeLetters &= ~(1ul << (letter - 'C'));
  }
}

Common::Error SingleOsLetterSetterImpl::Init(da_computer* classic) {
  // The classic model asks in the middle of a volume refresh: whatever goes
  // wrong here is an answer ("do not use me"), never an exception.
  try {
    std::unique_ptr<computers_workspace> workspace = GetDa1ComputersWorkspace();
    std::unique_ptr<computer_iterator> computers = workspace ? workspace->GetIterator() : nullptr;
    if (!classic || !computers) return Common::Error(COMMON_LOCATION, kKivNoEngineComputer);
    std::shared_ptr<computer_info> match;
    for (; computers->IsValid(); computers->Next()) {
      std::unique_ptr<computer_info> computer = computers->GetObject();
      const auto* engine = dynamic_cast<const da1_computer_info*>(computer.get());
      if (engine && static_cast<unsigned int>(engine->Handle()) == classic->GetId()) {
        match = std::move(computer);
        break;
      }
    }
    if (!match) return Common::Error(COMMON_LOCATION, kKivNoEngineComputer);
    std::shared_ptr<os_info> os;
    if (Common::Error error = FindSingleOsOnComputer(match, os); error.Failed()) return error;
    mounted_partition_list mounted = os->GetMountedPartitions();
    m_mounted = std::move(mounted);
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error SingleOsLetterSetterImpl::GetHolderLetter(holder* h, char& letter) {
  if (!h) return Common::Error(COMMON_LOCATION, kKivNoLetter);
  const unsigned int id = h->GetId();
  for (const std::shared_ptr<MountedPartition>& mounted : m_mounted) {
    std::shared_ptr<partition_info> partition = mounted ? mounted->GetPartition() : nullptr;
    const auto* engine = dynamic_cast<const da1_partition_info*>(partition.get());
    if (!engine) return Common::Error(COMMON_LOCATION, kKivNoEngineComputer);
    if (static_cast<unsigned int>(engine->Handle()) != id) continue;
    if (Common::Error error = ObtainLetterFromMountPoint(mounted->GetMountPoint(), letter); error.Failed()) {
      Common::Error wrapped(COMMON_LOCATION, kKivNoLetter);
      wrapped.AddSuberror(error);
      return wrapped;
    }
    return Common::Error();
  }
  return Common::Error(COMMON_LOCATION, kKivNoLetter);
}

namespace single_os_letter_setter_cpp { namespace {

SingleOsLetterSetter* Provide() { return &InstalledSingleOsLetterSetter(); }

// Installed when the library is loaded, for its whole life.
struct DaInitializer {
  DaInitializer() { SetSingleOsLetterSetterProvider(&Provide); }
  ~DaInitializer() { SetSingleOsLetterSetterProvider(nullptr); }
};
const DaInitializer g_initializer;

} }  // namespace single_os_letter_setter_cpp

SingleOsLetterSetterImpl& InstalledSingleOsLetterSetter() {
  static SingleOsLetterSetterImpl setter;
  return setter;
}

}  // namespace kiv
