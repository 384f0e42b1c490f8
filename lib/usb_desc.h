/*
 * usb_desc: the descriptors the device presents to the host.
 *
 * A full-speed CDC-ACM modem: one communication interface (notification
 * endpoint 1 IN, interrupt, 8 bytes), one data interface (bulk endpoint 2
 * IN and OUT, 64 bytes); endpoint 0 takes 8-byte packets.
 *
 * The tables are writable data: Get_Descriptor sends them and
 * Set_Descriptor overwrites them, and the lengths sent are read from the
 * data itself (bLength, wTotalLength). Every field is a byte or a
 * little-endian byte pair, so each record has exactly the size the bus
 * sees, with no padding.
 */
#ifndef QBX_USB_DESC_H
#define QBX_USB_DESC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Descriptor types (wValue high byte of Get_Descriptor). */
#define USB_DESC_DEVICE         1
#define USB_DESC_CONFIGURATION  2
#define USB_DESC_STRING         3
#define USB_DESC_INTERFACE      4
#define USB_DESC_ENDPOINT       5
#define USB_DESC_CS_INTERFACE   0x24  /* class-specific interface (CDC functional) */

/* A little-endian 16-bit field as it lies on the bus. */
typedef uint8_t usb_le16[2];

typedef struct usb_device_desc {
  uint8_t  bLength;
  uint8_t  bDescriptorType;
  usb_le16 bcdUSB;
  uint8_t  bDeviceClass;
  uint8_t  bDeviceSubClass;
  uint8_t  bDeviceProtocol;
  uint8_t  bMaxPacketSize0;
  usb_le16 idVendor;
  usb_le16 idProduct;
  usb_le16 bcdDevice;
  uint8_t  iManufacturer;
  uint8_t  iProduct;
  uint8_t  iSerialNumber;
  uint8_t  bNumConfigurations;
} usb_device_desc;

typedef struct usb_config_desc {
  uint8_t  bLength;
  uint8_t  bDescriptorType;
  usb_le16 wTotalLength;
  uint8_t  bNumInterfaces;
  uint8_t  bConfigurationValue;
  uint8_t  iConfiguration;
  uint8_t  bmAttributes;
  uint8_t  bMaxPower;
} usb_config_desc;

typedef struct usb_interface_desc {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bInterfaceNumber;
  uint8_t bAlternateSetting;
  uint8_t bNumEndpoints;
  uint8_t bInterfaceClass;
  uint8_t bInterfaceSubClass;
  uint8_t bInterfaceProtocol;
  uint8_t iInterface;
} usb_interface_desc;

typedef struct usb_endpoint_desc {
  uint8_t  bLength;
  uint8_t  bDescriptorType;
  uint8_t  bEndpointAddress;
  uint8_t  bmAttributes;
  usb_le16 wMaxPacketSize;
  uint8_t  bInterval;
} usb_endpoint_desc;

/* CDC functional descriptors. */
typedef struct cdc_header_desc {
  uint8_t  bFunctionLength;
  uint8_t  bDescriptorType;
  uint8_t  bDescriptorSubtype;   /* 0x00 header */
  usb_le16 bcdCDC;
} cdc_header_desc;

typedef struct cdc_call_mgmt_desc {
  uint8_t bFunctionLength;
  uint8_t bDescriptorType;
  uint8_t bDescriptorSubtype;    /* 0x01 call management */
  uint8_t bmCapabilities;
  uint8_t bDataInterface;
} cdc_call_mgmt_desc;

typedef struct cdc_acm_desc {
  uint8_t bFunctionLength;
  uint8_t bDescriptorType;
  uint8_t bDescriptorSubtype;    /* 0x02 abstract control management */
  uint8_t bmCapabilities;
} cdc_acm_desc;

typedef struct cdc_union_desc {
  uint8_t bFunctionLength;
  uint8_t bDescriptorType;
  uint8_t bDescriptorSubtype;    /* 0x06 union */
  uint8_t bMasterInterface;
  uint8_t bSlaveInterface0;
} cdc_union_desc;

/* The configuration descriptor followed by everything it covers, in the
 * order the host reads them. */
typedef struct usb_config_set {
  usb_config_desc    config;
  usb_interface_desc comm_if;      /* interface 0: communications, ACM */
  cdc_header_desc    cdc_header;
  cdc_call_mgmt_desc cdc_call_mgmt;
  cdc_acm_desc       cdc_acm;
  cdc_union_desc     cdc_union;
  usb_endpoint_desc  notify_ep;    /* endpoint 1 IN, interrupt */
  usb_interface_desc data_if;      /* interface 1: CDC data */
  usb_endpoint_desc  bulk_in_ep;   /* endpoint 2 IN, bulk */
  usb_endpoint_desc  bulk_out_ep;  /* endpoint 2 OUT, bulk */
} usb_config_set;

/* A string descriptor entry: header and up to 256 UTF-16LE code units,
 * zero beyond the text. */
#define USB_STRING_MAX_UNITS 256
typedef struct usb_string_desc {
  uint8_t bLength;                 /* 2 + 2 x code units */
  uint8_t bDescriptorType;         /* USB_DESC_STRING */
  uint8_t bString[2 * USB_STRING_MAX_UNITS];
} usb_string_desc;

#define USB_STRING_COUNT 7         /* index 0 (languages) .. 6 */

extern usb_device_desc desc_Device;
extern usb_config_set  desc_Config_Set;
extern usb_string_desc StringDescTable[USB_STRING_COUNT];

#ifdef __cplusplus
}
#endif

#endif /* QBX_USB_DESC_H */
