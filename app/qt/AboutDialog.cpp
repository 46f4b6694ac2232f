// app/qt/AboutDialog.cpp
#include "app/qt/AboutDialog.h"

#include <QPixmap>

#include "app/KelvraApp.h"
#include "app/qt/DialogUnits.h"
#include "ui_AboutDialog.h"

// Lays out the form from its dialog-unit template, colours it, then fills in the version text and
// the icon.
static constexpr int kTemplatePointSize = 8;

CAboutDialog::CAboutDialog(QWidget* pParent)
    : QDialog(pParent), m_pUi(std::make_unique<Ui::AboutDialog>())
{
    m_pUi->setupUi(this);
    CDialogUnits::ApplyTemplate(this, kTemplatePointSize);
    ApplyDialogColors(this);
    m_pUi->labelVersion->setText(QStringLiteral("Pelorin Version %1").arg(QLatin1String(CKelvraApp::kVersion)));
    m_pUi->labelIcon->setPixmap(QPixmap(QStringLiteral(":/res/icons/kelvra-64.png")));
}

// Defined here because destroying m_pUi needs the complete Ui::AboutDialog, which the header only
// declares.
CAboutDialog::~CAboutDialog() = default;
