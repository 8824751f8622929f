#include "products/kiv/cfg_os/grub_supp/grub_loader.h"

#include <utility>

#include "file/file.h"
#include "products/kiv/os_enum/common.h"

namespace kiv {

namespace Grub2 {

Grub2Uefi::Grub2Uefi(std::shared_ptr<disk_info> disk, std::shared_ptr<partition_info> partition,
                     Common::WString efiImage)
    : m_disk(std::move(disk)), m_partition(std::move(partition)), m_efiImage(std::move(efiImage)) {}

std::string Grub2Uefi::GetBootConfigPath() const {
  Common::WString image = m_efiImage;
  const unsigned short conf[] = {u'c', u'o', u'n', u'f', 0};
  SetExtension(image, Common::WString(conf));
  std::string path = "efi/";
  for (unsigned short c : image) path.push_back(static_cast<char>(c));
  return path;
}

}  // namespace Grub2

std::shared_ptr<GrubLoader> GrubLoader::Create(std::shared_ptr<disk_info> disk,
                                               std::shared_ptr<partition_info> partition, rio_dir* efiDir) {
  if (!efiDir) return nullptr;
  const unsigned short image[] = {u'r', u'e', u'd', u'h', u'a', u't', u'/', u'g',
                                  u'r', u'u', u'b', u'.', u'e', u'f', u'i', 0};
  std::unique_ptr<i_file> file(efiDir->OpenI(image, false));
  if (!file) {
    (void)efiDir->GetError();
    return nullptr;
  }
  file.reset();
  return std::make_shared<Grub2::Grub2Uefi>(std::move(disk), std::move(partition), Common::WString(image));
}

}  // namespace kiv
