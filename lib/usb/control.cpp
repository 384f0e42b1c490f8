// Endpoint 0: SETUP decoding and dispatch, the IN and OUT data stages over
// the 8-byte packet buffers, status handshakes, and the standard requests.
// Everything here runs at interrupt time, called by USB_ISR.
#include <stddef.h>

#include "io.h"
#include "platform.h"
#include "usb_internal.h"

namespace {

// bmRequestType
constexpr uint8_t REQ_DIR_IN = 0x80;  // device-to-host
constexpr uint8_t REQ_RECIPIENT_MASK = 0x1F;
constexpr uint8_t REQ_TO_DEVICE = 0x00;
constexpr uint8_t REQ_TO_INTERFACE = 0x01;
constexpr uint8_t REQ_TO_ENDPOINT = 0x02;
constexpr uint8_t REQ_CLASS_OUT = 0x21;  // class, interface, host-to-device
constexpr uint8_t REQ_CLASS_IN = 0xA1;   // class, interface, device-to-host

// Standard request codes.
enum {
  GET_STATUS = 0,
  CLEAR_FEATURE = 1,
  SET_FEATURE = 3,
  SET_ADDRESS = 5,
  GET_DESCRIPTOR = 6,
  SET_DESCRIPTOR = 7,
  GET_CONFIGURATION = 8,
  SET_CONFIGURATION = 9,
  GET_INTERFACE = 10,
  SET_INTERFACE = 11,
  SYNCH_FRAME = 12,
};

// Feature selectors.
constexpr uint16_t FEATURE_ENDPOINT_HALT = 0;

constexpr uint8_t CONFIG_NONE = 0;
constexpr uint8_t CONFIG_CDC = 1;  // the one configuration
constexpr uint16_t INTERFACE_COUNT = 2;

// Endpoint addresses as the host names them in wIndex.
constexpr uint8_t EP0_OUT_ADDR = 0x00;
constexpr uint8_t EP0_IN_ADDR = 0x80;
constexpr uint8_t EP1_IN_ADDR = 0x81;
constexpr uint8_t EP2_IN_ADDR = 0x82;
constexpr uint8_t EP2_OUT_ADDR = 0x02;

// Progress of the current data stage: bytes sent (IN) and bytes received
// (OUT); both 0 between transfers. `ep0_out_room` is how many of the
// received bytes may still be stored: the rest is read and discarded.
volatile unsigned ep0_in_sent;
volatile unsigned ep0_out_received;
volatile unsigned ep0_out_room;

// Short answers (status words, frame number) are built here, since the
// data stage reads them after the request handler has returned.
uint8_t ep0_reply[2];

bool is_in(const usb_device* dev) { return (dev->setup.bmRequestType & REQ_DIR_IN) != 0; }
unsigned min_u(unsigned a, unsigned b) { return a < b ? a : b; }
unsigned le16(const usb_le16 v) { return (unsigned)v[0] | ((unsigned)v[1] << 8); }

// A SETUP always begins a new control transfer: a data stage still running
// was abandoned by the host, and a stall of the last request ends too.
void ep0_abort(usb_device* dev) {
  dev->ep0_in_busy = 0;
  dev->ep0_out_busy = 0;
  dev->ep0_in_len = 0;
  dev->ep0_out_len = 0;
  ep0_in_sent = 0;
  ep0_out_received = 0;
  ep0_out_room = 0;
  SetEPnDLR(dev, 0, USB_DLR_IN, DLR_DISARM);
  SetEPnDLR(dev, 0, USB_DLR_OUT, DLR_DISARM);
}
void ep0_abort_end(void) {}

// Selecting a configuration or an interface setting restarts that
// interface's endpoints from DATA0, as the host restarts its side: writing
// an endpoint's control register resets its data toggle.
void reset_toggles(usb_device* dev, unsigned interface) {
  if (interface == 0) {
    io_Out16(NULL, dev->ep[1].in_ctl_port, USB_EP1_IN_CTL_VALUE);
  } else {
    io_Out16(NULL, dev->ep[2].in_ctl_port, USB_EP2_CTL_VALUE);
    io_Out16(NULL, dev->ep[2].out_ctl_port, USB_EP2_CTL_VALUE);
  }
}
void reset_toggles_end(void) {}

bool reply16(usb_device* dev, uint16_t v) {
  ep0_reply[0] = (uint8_t)(v & 0xFF);
  ep0_reply[1] = (uint8_t)(v >> 8);
  ep0_send(dev, ep0_reply, min_u(sizeof ep0_reply, dev->setup.wLength));
  return true;
}
void reply16_end(void) {}

// ---- standard requests: each returns false when it gives no answer, and
// the dispatcher then stalls the request --------------------------------

bool Set_Address(usb_device* dev) {
  const usb_setup* s = &dev->setup;
  if (dev->state == USB_STATE_CONFIGURED || is_in(dev) || s->wValue > USB_DEV_ADDR_MASK ||
      s->wIndex != 0 || s->wLength != 0)
    return false;
  dev->dev_addr = (uint8_t)(s->wValue & 0xFF);
  ep0_ack(dev);
  // The status stage still runs under the old address: the new one is
  // written to the controller at the next frame tick.
  dev->addr_pending = 1;
  dev->state = dev->dev_addr != 0 ? USB_STATE_ADDRESS : USB_STATE_DEFAULT;
  return true;
}
void Set_Address_end(void) {}

bool Get_Descriptor(usb_device* dev) {
  const usb_setup* s = &dev->setup;
  if (!is_in(dev)) return false;
  const unsigned type = s->wValue >> 8, index = s->wValue & 0xFF;
  unsigned len;
  switch (type) {
    case USB_DESC_DEVICE:
      if (index != 0 || s->wIndex != 0) return false;
      // The lengths come from the data, which Set_Descriptor may have
      // changed; never more than the storage holds.
      len = min_u(desc_Device.bLength, sizeof desc_Device);
      if (!dev->desc_requested) {
        // The first request after power-up only learns bMaxPacketSize0.
        len = USB_EP0_MAXP;
        dev->desc_requested = 1;
      }
      ep0_send(dev, (const uint8_t*)&desc_Device, min_u(len, s->wLength));
      return true;
    case USB_DESC_CONFIGURATION:
      if (index != 0 || s->wIndex != 0) return false;
      len = min_u(le16(desc_Config_Set.config.wTotalLength), sizeof desc_Config_Set);
      ep0_send(dev, (const uint8_t*)&desc_Config_Set, min_u(len, s->wLength));
      return true;
    case USB_DESC_STRING:
      if (index >= USB_STRING_COUNT) {
        ep0_stall(dev);
        return true;
      }
      // The language in wIndex is not looked at: there is only one.
      len = min_u(StringDescTable[index].bLength, sizeof StringDescTable[index]);
      ep0_send(dev, (const uint8_t*)&StringDescTable[index], min_u(len, s->wLength));
      return true;
    default:
      ep0_stall(dev);
      return true;
  }
}
void Get_Descriptor_end(void) {}

bool Set_Descriptor(usb_device* dev) {
  const usb_setup* s = &dev->setup;
  if (is_in(dev)) return false;
  const unsigned type = s->wValue >> 8, index = s->wValue & 0xFF;
  switch (type) {
    case USB_DESC_DEVICE:
      if (index != 0 || s->wIndex != 0) return false;
      ep0_receive(dev, (uint8_t*)&desc_Device, sizeof desc_Device, s->wLength);
      return true;
    case USB_DESC_CONFIGURATION:
      if (index != 0 || s->wIndex != 0) return false;
      ep0_receive(dev, (uint8_t*)&desc_Config_Set, sizeof desc_Config_Set, s->wLength);
      return true;
    case USB_DESC_STRING:
      if (index < USB_STRING_COUNT) {
        ep0_receive(dev, (uint8_t*)&StringDescTable[index], sizeof StringDescTable[index], s->wLength);
        return true;
      }
      break;
  }
  ep0_stall(dev);  // the data stage is refused
  return true;
}
void Set_Descriptor_end(void) {}

bool Get_Configuration(usb_device* dev) {
  const usb_setup* s = &dev->setup;
  if (!is_in(dev) || s->wValue != 0 || s->wIndex != 0 || s->wLength != 1) return false;
  // An unconfigured device (default or address state) answers 0. The data
  // stage reads the byte at interrupt time, so it is sent from the locked
  // reply buffer.
  ep0_reply[0] = usb_configured(dev) ? desc_Config_Set.config.bConfigurationValue : CONFIG_NONE;
  ep0_send(dev, ep0_reply, 1);
  return true;
}
void Get_Configuration_end(void) {}

bool Set_Configuration(usb_device* dev) {
  const usb_setup* s = &dev->setup;
  if (dev->state == USB_STATE_DEFAULT || is_in(dev) || (s->wValue >> 8) != 0 || s->wIndex != 0 ||
      s->wLength != 0)
    return false;
  const unsigned value = s->wValue & 0xFF;
  if (dev->state == USB_STATE_ADDRESS) {
    if (value == CONFIG_NONE) {
      ep0_ack(dev);
    } else if (value == CONFIG_CDC) {
      dev->state = USB_STATE_CONFIGURED;
      cdc_forget_line_coding();
      reset_toggles(dev, 0);
      reset_toggles(dev, 1);
      SetEPnDLR(dev, 2, USB_DLR_OUT, DLR_READY | USB_EP2_MAXP);
      ep0_ack(dev);
    } else {
      ep0_stall(dev);
    }
    return true;
  }
  if (usb_configured(dev)) {
    if (value == CONFIG_NONE) {
      dev->state = USB_STATE_ADDRESS;
      bulk_end_halts(dev);  // a halt ends with the configuration
      SetEPnDLR(dev, 2, USB_DLR_OUT, DLR_DISARM);
      ep0_ack(dev);
    } else if (value == CONFIG_CDC) {
      // The same configuration again: the host starts its pipes afresh from
      // DATA0 and without halts, and so must the device (USB 2.0 9.4.7).
      reset_toggles(dev, 0);
      reset_toggles(dev, 1);
      bulk_end_halts(dev);
      ep0_ack(dev);
    } else {
      ep0_stall(dev);
    }
    return true;
  }
  return false;
}
void Set_Configuration_end(void) {}

const usb_interface_desc* interface_desc(unsigned number) {
  return number == 0 ? &desc_Config_Set.comm_if : &desc_Config_Set.data_if;
}

bool Get_Interface(usb_device* dev) {
  const usb_setup* s = &dev->setup;
  if (!is_in(dev) || s->wValue != 0 || s->wLength != 1) return false;
  if (s->wIndex >= INTERFACE_COUNT || dev->state == USB_STATE_ADDRESS) {
    ep0_stall(dev);
    return true;
  }
  if (dev->state != USB_STATE_CONFIGURED) return false;
  ep0_send(dev, &interface_desc(s->wIndex)->bAlternateSetting, 1);
  return true;
}
void Get_Interface_end(void) {}

bool Set_Interface(usb_device* dev) {
  const usb_setup* s = &dev->setup;
  if (is_in(dev) || s->wLength != 0) return false;
  if (s->wIndex >= INTERFACE_COUNT || dev->state == USB_STATE_ADDRESS) {
    ep0_stall(dev);
    return true;
  }
  if (dev->state != USB_STATE_CONFIGURED) return false;
  reset_toggles(dev, s->wIndex);
  ep0_ack(dev);  // one alternate setting only: wValue is not looked at
  return true;
}
void Set_Interface_end(void) {}

bool Synch_Frame(usb_device* dev) {
  const usb_setup* s = &dev->setup;
  if (!is_in(dev) || s->wValue != 0 || s->wLength != 2) return false;
  if (dev->state == USB_STATE_ADDRESS) {
    ep0_ack(dev);  // a zero-length data stage, then the host's status
    SetEPnDLR(dev, 0, USB_DLR_OUT, DLR_HANDSHAKE);
    return true;
  }
  if (dev->state != USB_STATE_CONFIGURED) return false;
  return reply16(dev, (uint16_t)(io_In16(NULL, dev->frame_port) & USB_FRAME_MASK));
}
void Synch_Frame_end(void) {}

// Get_Status: the device is bus powered without remote wake-up; interfaces
// have no status bits; an endpoint reports its halt.
bool Get_Status(usb_device* dev) {
  const usb_setup* s = &dev->setup;
  if (!is_in(dev) || s->wValue != 0 || s->wLength == 0) return false;
  const unsigned recipient = s->bmRequestType & REQ_RECIPIENT_MASK;
  if (recipient == REQ_TO_DEVICE && s->wIndex == 0) return reply16(dev, 0);
  if (recipient == REQ_TO_INTERFACE && s->wIndex < INTERFACE_COUNT && usb_configured(dev))
    return reply16(dev, 0);
  if (recipient == REQ_TO_ENDPOINT) {
    switch (s->wIndex) {
      case EP0_OUT_ADDR:
      case EP0_IN_ADDR:
        return reply16(dev, 0);
      case EP1_IN_ADDR:
        if (usb_configured(dev)) return reply16(dev, 0);
        break;
      case EP2_IN_ADDR:
      case EP2_OUT_ADDR:
        if (usb_configured(dev)) return reply16(dev, bulk_halted(s->wIndex) ? 1 : 0);
        break;
    }
  }
  return false;
}
void Get_Status_end(void) {}

// Set_Feature / Clear_Feature: only the halt of the bulk endpoints. Remote
// wake-up and test modes are not supported and are refused.
bool Feature(usb_device* dev, bool set) {
  const usb_setup* s = &dev->setup;
  if (is_in(dev) || s->wLength != 0) return false;
  if ((s->bmRequestType & REQ_RECIPIENT_MASK) != REQ_TO_ENDPOINT || s->wValue != FEATURE_ENDPOINT_HALT)
    return false;
  if (!usb_configured(dev) || (s->wIndex != EP2_IN_ADDR && s->wIndex != EP2_OUT_ADDR)) return false;
  if (set)
    bulk_set_halt(dev, s->wIndex);
  else
    bulk_clear_halt(dev, s->wIndex);
  ep0_ack(dev);
  return true;
}
void Feature_end(void) {}

}  // namespace

// ---- answers of the current request --------------------------------------

void ep0_send(usb_device* dev, const uint8_t* data, unsigned len) {
  dev->ep0_in_ptr = (uint8_t*)data;
  dev->ep0_in_len = (uint16_t)len;
  dev->ep0_in_busy = 1;
  // The host may end a read early with its status stage (it takes a packet
  // shorter than the size it assumed for endpoint 0 as the last one), so
  // the status handshake is armed from the start of the data stage.
  if (dev->setup.wLength != 0) SetEPnDLR(dev, 0, USB_DLR_OUT, DLR_HANDSHAKE);
  EP0_InHandler(dev);
}
void ep0_send_end(void) {}

void ep0_receive(usb_device* dev, uint8_t* dst, unsigned room, unsigned len) {
  if (len == 0) {  // no data stage: straight to the status
    ep0_ack(dev);
    return;
  }
  dev->ep0_out_ptr = dst;
  dev->ep0_out_len = (uint16_t)len;
  ep0_out_room = room;
  dev->ep0_out_busy = 1;
  SetEPnDLR(dev, 0, USB_DLR_OUT, DLR_READY | USB_EP0_MAXP);
}
void ep0_receive_end(void) {}

void ep0_ack(usb_device* dev) { SetEPnDLR(dev, 0, USB_DLR_IN, DLR_HANDSHAKE); }
void ep0_ack_end(void) {}

// The stall goes where the host looks next: the OUT data stage of a
// host-to-device request with data, otherwise endpoint 0 IN (the data stage
// of a read, or the status stage of a request without data).
void ep0_stall(usb_device* dev) {
  if (!is_in(dev) && dev->setup.wLength != 0)
    SetEPnDLR(dev, 0, USB_DLR_OUT, DLR_STALL_CMD);
  else
    SetEPnDLR(dev, 0, USB_DLR_IN, DLR_STALL_CMD);
}
void ep0_stall_end(void) {}

// ---- endpoint handlers ----------------------------------------------------

void EP0_SetupHandler(usb_device* dev) {
  usb_ep* ep = &dev->ep[0];
  plat_dosmemget(ep->setup_phys, USB_EP0_MAXP, ep->setup_buf);
  const uint8_t* b = ep->setup_buf;
  dev->setup.bmRequestType = b[0];
  dev->setup.bRequest = b[1];
  dev->setup.wValue = (uint16_t)(b[2] | (b[3] << 8));
  dev->setup.wIndex = (uint16_t)(b[4] | (b[5] << 8));
  dev->setup.wLength = (uint16_t)(b[6] | (b[7] << 8));
  ep0_abort(dev);

  bool answered = false;
  switch (dev->setup.bmRequestType) {
    case REQ_TO_DEVICE:
    case REQ_TO_INTERFACE:
    case REQ_TO_ENDPOINT:
    case REQ_DIR_IN | REQ_TO_DEVICE:
    case REQ_DIR_IN | REQ_TO_INTERFACE:
    case REQ_DIR_IN | REQ_TO_ENDPOINT:
      answered = USB_Standard_Request(dev);
      break;
    case REQ_CLASS_OUT:
    case REQ_CLASS_IN:
      answered = USB_CDC_Request(dev);
      break;
  }
  // Nothing is left unanswered: the host learns at once that the request
  // is not supported instead of waiting for its time-out.
  if (!answered) ep0_stall(dev);
  SetEPnDLR(dev, 0, USB_DLR_SETUP, DLR_READY);
}
void EP0_SetupHandler_end(void) {}

bool USB_Standard_Request(usb_device* dev) {
  switch (dev->setup.bRequest) {
    case GET_STATUS: return Get_Status(dev);
    case CLEAR_FEATURE: return Feature(dev, false);
    case SET_FEATURE: return Feature(dev, true);
    case SET_ADDRESS: return Set_Address(dev);
    case GET_DESCRIPTOR: return Get_Descriptor(dev);
    case SET_DESCRIPTOR: return Set_Descriptor(dev);
    case GET_CONFIGURATION: return Get_Configuration(dev);
    case SET_CONFIGURATION: return Set_Configuration(dev);
    case GET_INTERFACE: return Get_Interface(dev);
    case SET_INTERFACE: return Set_Interface(dev);
    case SYNCH_FRAME: return Synch_Frame(dev);
  }
  return false;
}
void USB_Standard_Request_end(void) {}

// IN data stage: one packet per call, the first from the request handler,
// the rest at each endpoint-0-IN-sent interrupt.
void EP0_InHandler(usb_device* dev) {
  if (dev->ep0_in_busy != 1) return;
  TX_LED_ON();
  usb_ep* ep = &dev->ep[0];
  if (ep0_in_sent < dev->ep0_in_len) {
    unsigned n = 0;
    while (n < USB_EP0_MAXP && ep0_in_sent < dev->ep0_in_len) {
      ep->in_buf[n++] = *dev->ep0_in_ptr;
      dev->ep0_in_ptr = dev->ep0_in_ptr + 1;
      ep0_in_sent = ep0_in_sent + 1;
    }
    plat_dosmemput(ep->in_buf, USB_EP0_MAXP, ep->in_phys);
    SetEPnDLR(dev, 0, USB_DLR_IN, DLR_READY | n);
    return;
  }
  const unsigned sent = ep0_in_sent;
  const unsigned asked = dev->setup.wLength;
  ep0_in_sent = 0;
  dev->ep0_in_len = 0;
  dev->ep0_in_busy = 0;
  if (asked == 0) {
    // A read without a data stage ends with the device's zero-length
    // status packet.
    ep0_ack(dev);
    return;
  }
  // A full last packet shorter than asked leaves the host waiting for
  // more: a zero-length packet ends the data stage early.
  if (sent < asked && sent % USB_EP0_MAXP == 0) SetEPnDLR(dev, 0, USB_DLR_IN, DLR_READY);
  SetEPnDLR(dev, 0, USB_DLR_OUT, DLR_HANDSHAKE);  // the host's status stage
}
void EP0_InHandler_end(void) {}

// OUT data stage: stores what fits, discards the rest, answers the status
// once all announced bytes (or a short packet, the host's end) are in.
void EP0_OutHandler(usb_device* dev) {
  if (dev->ep0_out_busy != 1) {
    if (dev->ep0_in_busy == 1) {
      // The host's status stage came before all data was sent: the
      // transfer is over, and the packet still armed is withdrawn.
      dev->ep0_in_busy = 0;
      dev->ep0_in_len = 0;
      ep0_in_sent = 0;
      SetEPnDLR(dev, 0, USB_DLR_IN, DLR_DISARM);
    }
    return;
  }
  RX_LED_ON();
  usb_ep* ep = &dev->ep[0];
  unsigned n = io_In32(NULL, ep->out_dlr_port) & DLR_LENGTH;
  if (n > USB_EP0_MAXP) n = USB_EP0_MAXP;  // never more than the buffer holds
  if (ep0_out_received < dev->ep0_out_len) {
    plat_dosmemget(ep->out_phys, USB_EP0_MAXP, ep->out_buf);
    for (unsigned i = 0; i < n && ep0_out_received < dev->ep0_out_len; ++i) {
      if (ep0_out_room > 0) {
        *dev->ep0_out_ptr = ep->out_buf[i];
        dev->ep0_out_ptr = dev->ep0_out_ptr + 1;
        ep0_out_room = ep0_out_room - 1;
      }
      ep0_out_received = ep0_out_received + 1;
    }
  }
  if (ep0_out_received < dev->ep0_out_len && n == USB_EP0_MAXP) {
    SetEPnDLR(dev, 0, USB_DLR_OUT, DLR_READY | USB_EP0_MAXP);
    return;
  }
  ep0_out_received = 0;
  ep0_out_room = 0;
  dev->ep0_out_len = 0;
  dev->ep0_out_busy = 0;
  ep0_ack(dev);
}
void EP0_OutHandler_end(void) {}

void usb_lock_control(void) {
  DPMI_LOCK_CODE(ep0_send);
  DPMI_LOCK_CODE(ep0_receive);
  DPMI_LOCK_CODE(Set_Address);
  DPMI_LOCK_CODE(Get_Descriptor);
  DPMI_LOCK_CODE(Set_Descriptor);
  DPMI_LOCK_CODE(Get_Configuration);
  DPMI_LOCK_CODE(Set_Configuration);
  DPMI_LOCK_CODE(Get_Interface);
  DPMI_LOCK_CODE(Set_Interface);
  DPMI_LOCK_CODE(Synch_Frame);
  DPMI_LOCK_CODE(Get_Status);
  DPMI_LOCK_CODE(Feature);
  DPMI_LOCK_CODE(reset_toggles);
  DPMI_LOCK_CODE(reply16);
  DPMI_LOCK_CODE(ep0_abort);
  DPMI_LOCK_CODE(EP0_SetupHandler);
  DPMI_LOCK_CODE(EP0_InHandler);
  DPMI_LOCK_CODE(EP0_OutHandler);
  DPMI_LOCK_CODE(USB_Standard_Request);
  DPMI_LOCK_CODE(ep0_stall);
  DPMI_LOCK_CODE(ep0_ack);
  dpmi_LockData((void*)&ep0_in_sent, sizeof ep0_in_sent);
  dpmi_LockData((void*)&ep0_out_received, sizeof ep0_out_received);
  dpmi_LockData((void*)&ep0_out_room, sizeof ep0_out_room);
  dpmi_LockData(ep0_reply, sizeof ep0_reply);
}
